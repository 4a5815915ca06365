// SSH dialling, host-key check, channel bridging and the SSH shell kind.
#include <libssh/libssh.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/config.h"
#include "core/console.h"
#include "core/thread_entry.h"
#include "platform/crypto.h"
#include "shell/ssh.h"

namespace qmt {
namespace {

// Limit for the last step of hardReset, the mark the new remote shell has to answer.
constexpr std::chrono::milliseconds kResetReady{8000};
// How long one blocking libssh call on an established connection may wait for the peer.
constexpr long kBlockingCallLimitSeconds = 10;
// With cat as the pager, tools such as git print straight through instead of waiting for a key.
// The variables live in one remote shell, so hardReset sends them again to the new one.
constexpr std::string_view kPagerSettings = "export PAGER=cat GIT_PAGER=cat LESS= SYSTEMD_PAGER=cat";
// SSH carries standard output and error as two streams whose relative order the server
// does not keep (the end mark on one can overtake an error line on the other). The
// remote shell therefore writes its error into its output itself; the bridge still
// merges whatever arrives on the error stream.
constexpr std::string_view kMergeErrorIntoOutput = "exec 2>&1\n";

// libssh's text for the last failure; a blocking call that ran into its time limit
// leaves none.
std::string SessionError(ssh_session s) {
  std::string text = ssh_get_error(s);
  return text.empty() ? "ssh: 服务器无应答" : text;
}

// "host:port" (or "[v6]:port") split like a network address.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  std::string host, port;
  // Brackets let an IPv6 host keep its colons: "[::1]:22" gives close = 4, host "::1" and, from
  // index 6, port "22".
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return Fail("address " + address + ": missing ']' in address");
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail("address " + address + ": missing port in address");
    }
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Fail("address " + address + ": missing port in address");
    // The first and last colon are the same only when there is just one, so a bare "::1" (first at
    // 0, last at 1) is refused instead of being cut into a wrong host and port.
    if (address.find(':') != colon) return Fail("address " + address + ": too many colons in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // One to five digits and nothing else, so std::stoi below can neither throw nor overflow.
  // "99999" passes here and is refused by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Fail("address " + address + ": invalid port");
  }
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return Fail("address " + address + ": invalid port");
  return std::make_pair(host, p);
}

// Covers the early returns of DialSSH, where the session may or may not have connected yet; the
// disconnect is skipped when there is no connection to end.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (!s) return;
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;
struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Compares the key the connected server presented with the one expected. It needs a session after
// ssh_connect, and DialSSH calls it before it sends any credential.
Status CheckHostKey(ssh_session s, const std::string& address, const std::string& want) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return Fail(SessionError(s));
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  size_t hashLen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen) != 0) {
    return Fail("无法读取主机公钥指纹");
  }
  std::string got = FingerprintFromDigest(std::string_view(reinterpret_cast<const char*>(hash), hashLen));
  // The digest was allocated by libssh and goes back through its own function; `got` is a separate
  // string and outlives it.
  ssh_clean_pubkey_hash(&hash);
  // A fingerprint given by the caller decides alone: the remembered ones are neither read nor
  // changed.
  if (!want.empty()) {
    if (got != want) return Fail("fingerprint mismatch: got " + got + ", want " + want);
    return {};
  }
  return KnownHosts::Instance().Check(address, got);
}

}  // namespace

// ---- SSHConnection ----

SSHConnection::~SSHConnection() { (void)Close(); }

// Ends the session even while another thread is inside a libssh call under mu_. If the lock is
// taken, shutting the socket down makes that call fail and release it; the session is then freed
// under the lock. A repeated call finds session_ null and succeeds.
Status SSHConnection::Close() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Only the first closer touches the socket: after ssh_free its number may belong
    // to something else.
    if (!closing_.exchange(true) && socket_ != SSH_INVALID_SOCKET) {
#ifdef _WIN32
      ::shutdown(socket_, SD_BOTH);
#else
      ::shutdown(socket_, SHUT_RDWR);
#endif
    }
    lock.lock();
  }
  // Set on the uncontended path too, so a later closer that finds the lock held leaves the old
  // socket number alone.
  closing_ = true;
  if (!session_) return {};
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  return {};
}

bool SSHConnection::closed() const {
  std::lock_guard lock(mu_);
  return session_ == nullptr;
}

// Hashes a raw key blob and formats it through the same function as CheckHostKey, so the two
// results can be compared as plain strings.
std::string FingerprintSHA256(std::string_view keyBlob) {
  const auto digest = platform::Sha256(keyBlob);
  return FingerprintFromDigest(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Writes a digest the way OpenSSH shows it, without base64 padding: 32 bytes encode to 44
// characters ending in one '=', which leaves 43 after "SHA256:".
std::string FingerprintFromDigest(std::string_view digest) {
  std::string b64 = Base64Encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// ---- KnownHosts ----

KnownHosts& KnownHosts::Instance() {
  // One instance for the process, so its mu_ orders all checks made through it.
  static KnownHosts instance;
  return instance;
}

void KnownHosts::SetPath(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

// The caller holds mu_, because SetPath may change path_ from another thread. Without a path set,
// the file lies beside the configuration file.
std::filesystem::path KnownHosts::pathLocked() {
  if (!path_.empty()) return path_;
  return ConfigFilePath().parent_path() / "ssh_known_hosts.json";
}

// Trust on first use: an unknown address is recorded and accepted, a known one must match. The
// lock is held from the read to the write, so two dials in this process cannot overwrite each
// other's new entry.
Status KnownHosts::Check(const std::string& address, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  std::filesystem::path path = pathLocked();
  nlohmann::json known = nlohmann::json::object();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = ReadWholeFile(path);
    if (!text) return std::unexpected(text.error());
    try {
      // An empty file means nothing is remembered yet; parsing empty text would throw.
      if (!text->empty()) known = nlohmann::json::parse(*text);
    } catch (const std::exception& e) {
      return Fail(std::string("解析已记住的主机指纹失败: ") + e.what());
    }
    // Indexing an array by a string throws in nlohmann::json, so any other JSON shape is replaced
    // before the lookup.
    if (!known.is_object()) known = nlohmann::json::object();
  }
  auto it = known.find(address);
  if (it != known.end() && it->is_string()) {
    std::string want = it->get<std::string>();
    if (want != fingerprint) return Fail("fingerprint mismatch: got " + fingerprint + ", want " + want);
    return {};
  }
  // First contact with this address. If the entry cannot be saved, the error travels back through
  // CheckHostKey and the dial fails.
  known[address] = fingerprint;
  if (auto s = MakeDirs(path.parent_path()); !s) return s;
  return WriteFileAtomic(path, known.dump(2), 0600);
}

// ---- DialSSH ----

Result<std::shared_ptr<SSHConnection>> DialSSH(const std::string& /*name*/, const std::string& host,
                                               const std::string& user, const std::string& password,
                                               const std::string& privateKeyPath, const std::string& fingerprint) {
  // Client settings first: the authentication methods, in order.
  KeyPtr key;
  // The key is read and parsed before any network work, so a bad path or file is reported without
  // a connection being made.
  if (!privateKeyPath.empty()) {
    auto text = ReadWholeFile(privateKeyPath);
    if (!text) return std::unexpected(Error::Wrap("读取私钥失败: ", text.error()));
    ssh_key raw = nullptr;
    // No passphrase and no callback to ask for one are passed, so an encrypted key fails here, as
    // the message says.
    if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK || !raw) {
      return Fail("解析私钥失败: 无法解析私钥（不支持带口令的私钥）");
    }
    key.reset(raw);
  }
  if (!key && password.empty()) return Fail("必须至少提供私钥或密码中的一种认证方式");

  auto addr = SplitHostPort(host);
  if (!addr) return std::unexpected(addr.error());

  SessionPtr s(ssh_new());
  if (!s) return Fail("ssh_new failed");
  int port = addr->second;
  bool no = false;
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, addr->first.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  // The user's ~/.ssh/config must not change where or how the program connects.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (ssh_connect(s.get()) != SSH_OK) return Fail(SessionError(s.get()));
  // Runs before authentication so that a password never reaches a host whose key was refused. The
  // address is passed as the caller wrote it, and that text is the key in the remembered file.
  if (auto ok = CheckHostKey(s.get(), host, fingerprint); !ok) return std::unexpected(ok.error());

  bool authed = false;
  std::string lastError;
  if (key) {
    int rc = ssh_userauth_publickey(s.get(), nullptr, key.get());
    if (rc == SSH_AUTH_SUCCESS) authed = true;
    else lastError = SessionError(s.get());
  }
  // Tried when there is no key or the key alone was not enough. A partial success counts as not
  // authenticated, so a server that wants both key and password is satisfied here. When both fail,
  // the password's error is the one reported.
  if (!authed && !password.empty()) {
    int rc = ssh_userauth_password(s.get(), nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) authed = true;
    else lastError = SessionError(s.get());
  }
  if (!authed) {
    if (lastError.empty()) lastError = "authentication failed";
    return Fail("ssh: handshake failed: " + lastError);
  }
  // From here on every blocking libssh call (opening a channel for the hard reset,
  // closing one) gives up on a peer that stopped answering instead of waiting forever.
  long blockingLimit = kBlockingCallLimitSeconds;
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &blockingLimit);
  // release() hands the session over without running the deleter; from now on SSHConnection::Close
  // frees it.
  return std::make_shared<SSHConnection>(s.release());
}

// ---- SSHChannelBridge (its thread: ssh_bridge.cpp and the pump of each system) ----

Status SSHChannelBridge::ResizePty(int columns, int rows) {
  // The bridge's thread makes channel calls on the same session, so the lock comes first and the
  // channel and session are tested only under it.
  std::lock_guard lock(conn_->mutex());
  if (!channel_ || !conn_->raw()) return Fail("ssh: channel closed");
  if (ssh_channel_change_pty_size(channel_, columns, rows) != SSH_OK) return Fail(SessionError(conn_->raw()));
  return {};
}

// Opens a channel, asks for a terminal if `pty` is given, then starts the remote shell, all under
// one hold of the connection's lock. Until Start takes the channel over, each failure has to free
// it here.
Result<std::unique_ptr<SSHChannelBridge>> OpenSSHShellChannel(std::shared_ptr<SSHConnection> conn,
                                                               ShellStreams& streams, const SSHPtyRequest* pty) {
  ssh_channel channel = nullptr;
  {
    std::lock_guard lock(conn->mutex());
    if (!conn->raw()) return Fail("ssh: connection closed");
    channel = ssh_channel_new(conn->raw());
    if (!channel) return Fail(SessionError(conn->raw()));
    if (ssh_channel_open_session(channel) != SSH_OK) {
      std::string e = SessionError(conn->raw());
      ssh_channel_free(channel);
      return Fail(e);
    }
    // The terminal has to be requested before the shell, since the server sets it up for the
    // program it is about to start.
    if (pty && ssh_channel_request_pty_size(channel, pty->term.c_str(), pty->columns, pty->rows) != SSH_OK) {
      // The text is copied first, because closing the channel can leave another error on the
      // session.
      std::string e = SessionError(conn->raw());
      ssh_channel_close(channel);
      ssh_channel_free(channel);
      return Fail(e);
    }
    if (ssh_channel_request_shell(channel) != SSH_OK) {
      std::string e = SessionError(conn->raw());
      ssh_channel_close(channel);
      ssh_channel_free(channel);
      return Fail(e);
    }
  }
  return SSHChannelBridge::Start(conn, channel, streams);
}

// ---- SSHShell ----

SSHShell::~SSHShell() { (void)Close(); }

// Takes both members out under stateMu_ and does the slow work without it, so other users of the
// state are not held up. A second call finds no client and succeeds.
Status SSHShell::Close() {
  std::shared_ptr<SSHConnection> client;
  std::unique_ptr<SSHChannelBridge> session;
  {
    std::lock_guard lock(stateMu_);
    client = std::move(client_);
    session = std::move(session_);
  }
  if (!client) return {};
  // The bridge stops before the connection closes, as its thread still uses a channel of that
  // session.
  if (session) session->Stop();
  stopIO();
  return client->Close();
}

// Replaces the remote shell but keeps the authenticated connection: stop the old bridge, open a
// new channel, swap the streams, send the settings again and wait for the mark.
Status SSHShell::hardReset() {
  std::shared_ptr<SSHConnection> client;
  {
    std::lock_guard lock(stateMu_);
    // The shared copy keeps the connection object alive while stateMu_ is released for the channel
    // opening, which may block. If Close runs meanwhile, OpenSSHShellChannel finds no raw session
    // and fails.
    client = client_;
    if (session_) session_->Stop();
    session_.reset();
  }
  if (!client) return Fail("ssh: connection closed");
  ShellStreams streams;
  auto bridge = OpenSSHShellChannel(client, streams);
  if (!bridge) return std::unexpected(bridge.error());
  {
    std::lock_guard lock(stateMu_);
    // Stored before the streams are swapped, so that Close can still stop this bridge if a later
    // step fails.
    session_ = std::move(*bridge);
  }
  if (auto s = replaceIO(std::move(streams)); !s) return s;
  (void)writeInput(kMergeErrorIntoOutput);
  (void)writeInput(std::string(kPagerSettings) + "\n");
  if (!tryEmitMarkSync(kResetReady)) return Fail("ssh 重置后未就绪");
  return {};
}

// Builds the shell in stages: connection, channel, shell object, then Init and the settings. A
// failure at any stage closes what the earlier ones opened.
Result<StartedShell> StartSSHShell(const std::string& name, const std::string& host, const std::string& user,
                                   const std::string& password, const std::string& privateKeyPath,
                                   const std::string& fingerprint) {
  auto client = DialSSH(name, host, user, password, privateKeyPath, fingerprint);
  if (!client) {
    ColorPrintf(Color::kRed, "{}\n", client.error().message());
    return std::unexpected(client.error());
  }
  ShellStreams streams;
  auto bridge = OpenSSHShellChannel(*client, streams);
  // No shell owns the connection yet, so it is closed by hand on this path.
  if (!bridge) {
    (void)(*client)->Close();
    return std::unexpected(bridge.error());
  }
  std::unique_ptr<SSHShell> shell(new SSHShell());
  // Both are handed over before Init, so the Close after a failed Init ends the bridge and the
  // connection.
  shell->client_ = *client;
  shell->session_ = std::move(*bridge);
  // Name "web", host "box:22" and user "root" show as "web(box:22) root"; without a name the host
  // stands alone.
  std::string display = name.empty() ? host : name + "(" + host + ") " + user;
  if (auto s = shell->Init(display, "ssh", std::move(streams)); !s) {
    (void)shell->Close();
    return std::unexpected(s.error());
  }
  // The hook is kept by the shell it points to, so a plain pointer is enough. Moving the
  // unique_ptr into `started` below does not move the object, and the pointer stays valid.
  SSHShell* raw = shell.get();
  shell->setHardReset([raw] { return raw->hardReset(); });
  (void)shell->writeInput(kMergeErrorIntoOutput);
  (void)shell->Run(std::string(kPagerSettings), nullptr);
  // Nothing from the settings run is copied into the result, so its output does not reach the
  // caller.
  StartedShell started;
  started.shell = std::move(shell);
  return started;
}

}  // namespace qmt
