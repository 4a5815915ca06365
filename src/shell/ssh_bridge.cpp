// The SSH channel bridge's parts that every system shares: starting and stopping it, and
// the channel steps of shell/ssh_bridge_steps.h. How the bridge's thread waits (pump) is
// each system's own: ssh_bridge_posix.cpp, ssh_bridge_win32.cpp.
#include <libssh/libssh.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "core/thread_entry.h"
#include "platform/fd.h"
#include "shell/ssh.h"
#include "shell/ssh_bridge_steps.h"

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

}  // namespace qmt

namespace qmt::ssh_bridge {

bool ForwardChannelOutput(SSHConnection& conn, ssh_channel channel, int output, int stopFd) {
  std::array<char, 16384> buf;
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(conn.mutex());
      if (!conn.raw()) return false;
      for (int isStderr = 0; isStderr <= 1; ++isStderr) {
        int n = ssh_channel_read_nonblocking(channel, buf.data(), buf.size(), isStderr);
        if (n == SSH_ERROR) return false;
        if (n > 0) chunk.append(buf.data(), static_cast<size_t>(n));
      }
      if (chunk.empty() && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel))) return false;
    }
    if (chunk.empty()) return true;
    // The session's reader takes this at once; the stop ends the wait should it not.
    if (!platform::WriteAllUntil(output, chunk, std::chrono::steady_clock::time_point::max(), stopFd)) return false;
  }
}

bool SendToChannel(SSHConnection& conn, ssh_channel channel, PendingInput& input) {
  if (input.idle() && !input.eofDue) return true;
  std::lock_guard lock(conn.mutex());
  if (!conn.raw()) return false;
  if (!input.idle()) {
    ssh_set_blocking(conn.raw(), 0);
    int w = ssh_channel_write(channel, input.unsent.data() + input.sent,
                              static_cast<uint32_t>(input.unsent.size() - input.sent));
    ssh_set_blocking(conn.raw(), 1);
    if (w == SSH_ERROR) return false;
    if (w > 0) input.sent += static_cast<size_t>(w);
  }
  if (input.eofDue && input.idle()) {
    ssh_channel_send_eof(channel);
    input.eofDue = false;
  }
  return true;
}

}  // namespace qmt::ssh_bridge
