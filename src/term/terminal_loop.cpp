#include "term/terminal_loop.h"

#include "core/thread_entry.h"

namespace qmt::term {

TerminalLoop::TerminalLoop()
    : work_(context_.get_executor()), thread_([this] {
        // A handler's exception is logged and the loop goes on: the other terminals
        // are not ended with it.
        while (!context_.stopped()) (void)GuardUnit("终端循环", [&] { context_.run(); });
      }) {}

TerminalLoop::~TerminalLoop() {
  work_.reset();
  context_.stop();
  thread_.join();
}

}  // namespace qmt::term
