#pragma once
// A real OpenSSH server for the Windows tests under Wine (header only): Wine starts
// Linux programs as well as Windows ones, so a test started under Wine runs the
// machine's /usr/sbin/sshd on a free loopback port, with keys made by ssh-keygen and a
// config of its own in a fresh folder, exactly as the Linux tests' SshdServer does.
// Logins: "root" with the client key. The server is stopped and its folder removed when
// the object goes away; should the test program die first, sshd ends by itself after
// ten minutes (it runs under timeout(1)).
//
// Linux programs see Linux paths: the folder is under /tmp, which Wine shows as Z:\tmp.
//
// Only under Wine: on Windows there is no /usr/sbin/sshd to start (Start says so).
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/error.h"
#include "support/win32/windows_test.h"

namespace qmt::testing {

class WineSshd {
 public:
  static Result<std::unique_ptr<WineSshd>> Start() {
    if (!UnderWine()) return Fail("an sshd for the Windows tests exists only under Wine");
    if (!std::filesystem::exists(L"Z:\\usr\\sbin\\sshd")) {
      return Fail("/usr/sbin/sshd is missing: install openssh-server (scripts/setup.sh does)");
    }
    std::unique_ptr<WineSshd> server(new WineSshd());
    if (auto s = server->start(); !s) return std::unexpected(s.error());
    return server;
  }
  ~WineSshd() {
    if (!unixDir_.empty()) {
      (void)RunLinux("kill $(cat " + unixDir_ + "/sshd.pid) 2>/dev/null; rm -rf " + unixDir_);
    }
  }
  WineSshd(const WineSshd&) = delete;
  WineSshd& operator=(const WineSshd&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The client key as the Windows program opens it.
  std::string ClientKeyPath() const { return windowsDir_ + "\\client_key"; }
  const std::string& HostKeyFingerprint() const { return fingerprint_; }
  std::string Log() const { return ReadText(windowsDir_ + "\\log"); }

 private:
  WineSshd() = default;

  static std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Starts the Linux sh with `arguments` (ASCII); the handle of the process.
  static Result<HANDLE> StartSh(const std::string& arguments) {
    std::wstring line = L"sh " + std::wstring(arguments.begin(), arguments.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return Fail("cannot start /bin/sh: error " + std::to_string(::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
  }

  // Runs `script` (no double quotes in it: it is passed inside a pair) and waits for it.
  static Status RunLinux(const std::string& script) {
    auto sh = StartSh("-c \"" + script + "\"");
    if (!sh) return std::unexpected(sh.error());
    ::WaitForSingleObject(*sh, 60 * 1000);
    ::CloseHandle(*sh);
    return {};
  }

  static Result<int> FreeLoopbackPort() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Fail("socket: " + std::to_string(::WSAGetLastError()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::closesocket(s);
    if (port == 0) return Fail("no free loopback port");
    return port;
  }

  static bool Accepts(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    return ok;
  }

  Status start() {
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Fail("WSAStartup failed");
    std::random_device random;
    std::string name = "qmt-wine-sshd-" + std::to_string(random());
    std::error_code ec;
    if (!std::filesystem::create_directory(L"Z:\\tmp\\" + std::wstring(name.begin(), name.end()), ec)) {
      return Fail("cannot make /tmp/" + name);
    }
    unixDir_ = "/tmp/" + name;
    windowsDir_ = "Z:\\tmp\\" + name;
    auto port = FreeLoopbackPort();
    if (!port) return std::unexpected(port.error());
    port_ = *port;
    const std::string d = unixDir_;
    std::ofstream script(windowsDir_ + "\\start.sh", std::ios::binary);
    script << "set -e\n"
              "d=" << d << "\n"
              "ssh-keygen -q -t ed25519 -N '' -f $d/host_key\n"
              "ssh-keygen -q -t ed25519 -N '' -f $d/client_key\n"
              "cp $d/client_key.pub $d/authorized_keys\n"
              "mkdir -p $d/home /run/sshd\n"
              ": > $d/home/.bashrc; : > $d/home/.profile\n"
              "cat > $d/sshd_config <<EOF\n"
              "Port " << port_ << "\n"
              "ListenAddress 127.0.0.1\n"
              "HostKey $d/host_key\n"
              "PidFile $d/sshd.pid\n"
              "AuthorizedKeysFile $d/authorized_keys\n"
              "PermitRootLogin yes\n"
              "PubkeyAuthentication yes\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "PrintMotd no\n"
              "SetEnv HOME=$d/home\n"
              "EOF\n"
              // Written last: the test reads it once the server accepts.
              "ssh-keygen -l -E sha256 -f $d/host_key.pub | cut -d' ' -f2 > $d/fingerprint.tmp\n"
              "mv $d/fingerprint.tmp $d/fingerprint\n"
              "exec timeout 600 /usr/sbin/sshd -D -e -f $d/sshd_config > $d/log 2>&1\n";
    script.close();
    if (!script) return Fail("cannot write the sshd start script");

    auto sh = StartSh(d + "/start.sh");
    if (!sh) return std::unexpected(sh.error());
    ::CloseHandle(*sh);

    // Ready once the server accepts a connection; its log says why when it never does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Accepts(port_)) {
      if (std::chrono::steady_clock::now() >= deadline) return Fail("sshd did not come up: " + Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fingerprint_ = ReadText(windowsDir_ + "\\fingerprint");
    while (!fingerprint_.empty() && (fingerprint_.back() == '\n' || fingerprint_.back() == '\r')) {
      fingerprint_.pop_back();
    }
    if (fingerprint_.rfind("SHA256:", 0) != 0) return Fail("unexpected host key fingerprint: " + fingerprint_);
    return {};
  }

  std::string unixDir_;
  std::string windowsDir_;
  int port_ = 0;
  std::string fingerprint_;
};

}  // namespace qmt::testing
