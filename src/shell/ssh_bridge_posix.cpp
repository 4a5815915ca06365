// The SSH channel bridge on POSIX: one thread polls the connection's socket, the local
// input pipe and a stop eventfd, and moves the channel's output into the local pipe and
// the local input into the channel.
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "core/thread_entry.h"
#include "platform/fd.h"
#include "shell/ssh.h"

namespace qmt {

Result<std::unique_ptr<SSHChannelBridge>> SSHChannelBridge::Start(std::shared_ptr<SSHConnection> conn,
                                                                  ssh_channel channel, ShellStreams& streams) {
  std::unique_ptr<SSHChannelBridge> bridge(new SSHChannelBridge(conn, channel));
  auto in = platform::MakePipe();
  if (!in) return std::unexpected(in.error());
  auto out = platform::MakePipe();
  if (!out) return std::unexpected(out.error());
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return std::unexpected(platform::ErrnoError("eventfd", errno));
  bridge->stop_.Reset(stop);
  (void)platform::SetNonBlocking(in->read.get(), true);
  (void)platform::SetNonBlocking(out->write.get(), true);
  streams.input = std::move(in->write);
  streams.output = std::move(out->read);
  // A throw inside the pump ends the bridge as a closed channel would: the output pipe
  // closes with it, so the session's reader sees the end.
  bridge->thread_ = std::thread([self = bridge.get(), input = std::move(in->read), output = std::move(out->write)]() mutable {
    (void)GuardUnit("SSH 通道", [&] { self->pump(std::move(input), std::move(output)); });
  });
  return bridge;
}

SSHChannelBridge::~SSHChannelBridge() { Stop(); }

void SSHChannelBridge::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::lock_guard lock(conn_->mutex());
  if (channel_) {
    if (conn_->raw()) {
      ssh_channel_send_eof(channel_);
      ssh_channel_close(channel_);
    }
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }
}

void SSHChannelBridge::pump(platform::UniqueFd input, platform::UniqueFd output) {
  std::array<char, 16384> buf;
  bool inputOpen = true;
  // Input read from the local pipe that the peer has no room for yet (its channel
  // window is used up): written as the window opens, and no more input is read
  // meanwhile, so the local writer waits on the pipe, not on the connection.
  std::string unsent;
  size_t sent = 0;
  bool eofDue = false;  // the local input ended; the peer is told once unsent is out
  for (;;) {
    int sock = -1;
    {
      std::lock_guard lock(conn_->mutex());
      if (!conn_->raw()) break;
      sock = ssh_get_fd(conn_->raw());
    }
    const bool readInput = inputOpen && sent == unsent.size();
    pollfd p[3] = {{stop_.get(), POLLIN, 0}, {sock, POLLIN, 0}, {readInput ? input.get() : -1, POLLIN, 0}};
    // The time limit is a safety net for data libssh has already taken off the socket
    // while writing, and for output it still holds; new data, a growing window and
    // input wake the poll at once.
    int r = ::poll(p, 3, 50);
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) break;

    // Remote output, both streams, into the one local pipe.
    bool ended = false;
    for (;;) {
      std::string chunk;
      {
        std::lock_guard lock(conn_->mutex());
        if (!conn_->raw()) {
          ended = true;
          break;
        }
        for (int isStderr = 0; isStderr <= 1; ++isStderr) {
          int n = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), isStderr);
          if (n == SSH_ERROR) {
            ended = true;
            break;
          }
          if (n > 0) chunk.append(buf.data(), static_cast<size_t>(n));
        }
        if (chunk.empty() && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) ended = true;
      }
      if (chunk.empty()) break;
      // The session's reader takes this at once; Stop ends the wait should it not.
      if (!platform::WriteAllUntil(output.get(), chunk, std::chrono::steady_clock::time_point::max(), stop_.get())) {
        ended = true;
        break;
      }
    }
    if (ended) break;

    // Local input, taken only once the last piece is out.
    if (readInput && (p[2].revents & (POLLIN | POLLHUP))) {
      auto n = platform::ReadSome(input.get(), buf);
      if (n && *n > 0) {
        unsent.assign(buf.data(), *n);
        sent = 0;
      } else if (n && *n == 0) {
        inputOpen = false;
        eofDue = true;
      }
    }
    // To the channel as far as its window goes, without waiting for it to grow: the
    // connection is held for the write alone, never while the peer makes room.
    if (sent < unsent.size() || eofDue) {
      std::lock_guard lock(conn_->mutex());
      if (!conn_->raw()) break;
      if (sent < unsent.size()) {
        ssh_set_blocking(conn_->raw(), 0);
        int w = ssh_channel_write(channel_, unsent.data() + sent, static_cast<uint32_t>(unsent.size() - sent));
        ssh_set_blocking(conn_->raw(), 1);
        if (w == SSH_ERROR) break;
        if (w > 0) sent += static_cast<size_t>(w);
      }
      if (eofDue && sent == unsent.size()) {
        ssh_channel_send_eof(channel_);
        eofDue = false;
      }
    }
  }
  // Closing `output` here tells the reader the stream has ended.
}

}  // namespace qmt
