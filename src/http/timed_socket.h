#pragma once
// A connected socket with deadlines: the synchronous stream that Beast's read and
// write run on. Every read and write waits with poll() for at most the time left
// before the current deadline, and also wakes when the server's stop descriptor
// becomes readable, so a stalled peer never holds a thread past its time-out.
// Thread contract: one thread uses it at a time.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstddef>

#include "platform/fd.h"

namespace qmt::http {

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  TimedSocket(platform::UniqueFd fd, int stopFd) : fd_(std::move(fd)), stopFd_(stopFd) {}

  int fd() const { return fd_.get(); }
  platform::UniqueFd Release() { return std::move(fd_); }
  void ExpiresAfter(Clock::duration d) { deadline_ = Clock::now() + d; }

  // Raw operations: bytes moved, 0 with ec set on failure (timeout, end, stop).
  std::size_t ReadSome(void* data, std::size_t size, boost::beast::error_code& ec);
  std::size_t WriteSome(const void* data, std::size_t size, boost::beast::error_code& ec);
  // Writes everything or fails.
  bool WriteAll(const void* data, std::size_t size);

  // Beast SyncReadStream / SyncWriteStream.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) return WriteSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

  // Waits until the socket or wakeFd (may be -1) is readable, the peer hung up, or the
  // server stops; no deadline. Returns 1 for wakeFd, 0 for socket activity, -1 for stop
  // or error.
  int WaitEither(int wakeFd);

 private:
  // Waits for `events` on the socket until the deadline; false on timeout or stop.
  bool wait(short events, boost::beast::error_code& ec);

  platform::UniqueFd fd_;
  int stopFd_;
  Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(30);
};

}  // namespace qmt::http
