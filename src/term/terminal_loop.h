#pragma once
// The event loop the interactive terminals run on: one thread for every terminal and
// every browser attached to one, so a terminal costs no thread of its own and a
// keystroke, its echo and the message to the browser are handled on one thread with
// no hand-off between threads.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "term/terminal_backend.h"

namespace qmt::term {

class TerminalLoop {
 public:
  TerminalLoop();
  // Stops the loop and waits for its thread; handlers still queued are dropped.
  ~TerminalLoop();
  TerminalLoop(const TerminalLoop&) = delete;
  TerminalLoop& operator=(const TerminalLoop&) = delete;

  LoopExecutor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qmt::term
