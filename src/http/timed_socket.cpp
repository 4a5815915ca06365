/*
 * Gives blocking-style reads and writes with a time limit over a descriptor that must be in
 * non-blocking mode, since a blocking recv or send would never reach the poll. Each operation
 * tries the system call first and waits only when it would block, then tries again. The deadline
 * is set by ExpiresAfter and shared by the calls that follow until it is set anew; WaitEither
 * ignores it.
 */
#include "http/timed_socket.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace qmt::http {

bool TimedSocket::wait(short events, boost::beast::error_code& ec) {
  for (;;) {
    // Truncates to whole milliseconds, so less than one left already counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    pollfd fds[2] = {{fd_.get(), events, 0}, {stopFd_, POLLIN, 0}};
    // Without a stop descriptor only the first entry is passed. The cap keeps the time within
    // poll's int; a longer wait just goes round the loop again.
    int n = ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return false;
    }
    if (n == 0) continue;  // re-check the deadline
    // Tested before the socket, so a stop wins even when data is ready.
    if (stopFd_ >= 0 && (fds[1].revents & POLLIN)) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    return true;  // readable, writable, or an error the next call reports
  }
}

std::size_t TimedSocket::ReadSome(void* data, std::size_t size, boost::beast::error_code& ec) {
  ec = {};
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::beast::http::error::end_of_stream;
      // Beast's HTTP reader recognises the end of a connection by Asio's eof.
      if (size > 0) ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!wait(POLLIN, ec)) return 0;
  }
}

std::size_t TimedSocket::WriteSome(const void* data, std::size_t size, boost::beast::error_code& ec) {
  ec = {};
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!wait(POLLOUT, ec)) return 0;
  }
}

// Continues after partial writes, all under one deadline. On failure some bytes may already have
// gone out, so the call cannot simply be repeated.
bool TimedSocket::WriteAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    boost::beast::error_code ec;
    std::size_t n = WriteSome(p, size, ec);
    if (ec || n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

int TimedSocket::WaitEither(int wakeFd) {
  for (;;) {
    // poll skips negative descriptors, so an absent stopFd_ or wakeFd needs no special case.
    // POLLRDHUP also reports a peer that closed only its sending side.
    pollfd fds[3] = {{fd_.get(), POLLIN | POLLRDHUP, 0}, {stopFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents & POLLIN) return -1;
    if (fds[2].revents & POLLIN) return 1;
    if (fds[0].revents) return 0;
  }
}

}  // namespace qmt::http
