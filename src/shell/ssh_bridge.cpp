// The SSH channel bridge's thread and the two steps every pump shares: the channel's
// output into the local pipe, the local input into the channel. How the pump waits for
// the socket, the local input and Stop is each system's own (ssh_bridge_posix.cpp,
// ssh_bridge_win32.cpp).
#include <libssh/libssh.h>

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
  auto stop = platform::WakeEvent::Create();
  if (!stop) return std::unexpected(stop.error());
  bridge->stop_ = std::move(*stop);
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
    stop_->Signal();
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

bool SSHChannelBridge::moveRemoteOutput(int output, std::span<char> buf) {
  for (;;) {
    std::string chunk;
    bool ended = false;
    {
      std::lock_guard lock(conn_->mutex());
      if (!conn_->raw()) return false;
      for (int isStderr = 0; isStderr <= 1; ++isStderr) {
        int n = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(buf.size()), isStderr);
        if (n == SSH_ERROR) {
          ended = true;
          break;
        }
        if (n > 0) chunk.append(buf.data(), static_cast<size_t>(n));
      }
      if (chunk.empty() && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) ended = true;
    }
    // The session's reader takes this at once; Stop ends the wait should it not.
    if (!chunk.empty() &&
        !platform::WriteAllUntil(output, chunk, std::chrono::steady_clock::time_point::max(), stop_->fd())) {
      return false;
    }
    if (ended) return false;
    if (chunk.empty()) return true;
  }
}

bool SSHChannelBridge::sendPendingInput(PendingInput& in) {
  if (in.drained() && !in.eofDue) return true;
  std::lock_guard lock(conn_->mutex());
  if (!conn_->raw()) return false;
  if (!in.drained()) {
    ssh_set_blocking(conn_->raw(), 0);
    int w = ssh_channel_write(channel_, in.unsent.data() + in.sent, static_cast<uint32_t>(in.unsent.size() - in.sent));
    ssh_set_blocking(conn_->raw(), 1);
    if (w == SSH_ERROR) return false;
    if (w > 0) in.sent += static_cast<size_t>(w);
  }
  if (in.eofDue && in.drained()) {
    ssh_channel_send_eof(channel_);
    in.eofDue = false;
  }
  return true;
}

}  // namespace qmt
