/*
 * Launches a browser process with a throwaway profile and learns its DevTools address from what it
 * prints. Start spawns it, hands the output pipe to a thread running drain, and sleeps on cv_
 * until drain publishes the address or sees the output end. Both sides share announced_, tail_ and
 * ended_ under mu_. The thread keeps reading after the announcement, so the destructor kills the
 * process group before joining it.
 */
#include "headless_chromium.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace qmt::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAnnouncement = "DevTools listening on ";
constexpr size_t kTailBytes = 4096;

}  // namespace

std::vector<std::string> HeadlessChromium::TestFlags() {
  std::vector<std::string> flags = {"--headless",           "--disable-gpu",
                                    "--no-first-run",       "--disable-background-networking",
                                    "--disable-component-update", "--disable-sync"};
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

Result<std::unique_ptr<HeadlessChromium>> HeadlessChromium::Start(int port) {
  if (::access(kChromiumPath, X_OK) != 0) {
    return Fail(fmt::format("{} is missing: run scripts/setup.sh (package chromium)", kChromiumPath));
  }
  std::unique_ptr<HeadlessChromium> c(new HeadlessChromium());
  std::string tmpl = (fs::temp_directory_path() / "qmt-chromium-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer, and dir_ is set only once
  // the folder exists.
  if (!::mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  c->dir_ = tmpl;

  platform::SpawnOptions spawn;
  spawn.argv = {kChromiumPath, fmt::format("--remote-debugging-port={}", port),
                fmt::format("--user-data-dir={}", (c->dir_ / "profile").string())};
  for (auto& f : TestFlags()) spawn.argv.push_back(f);
  spawn.argv.push_back("about:blank");
  auto child = platform::SpawnPiped(spawn);
  if (!child) return Fail("start chromium: " + child.error().message());
  c->process_ = std::move(child->process);
  child->stdinWrite.Reset();
  c->drain_ = std::thread([self = c.get(), out = std::move(child->stdoutRead)]() mutable { self->drain(std::move(out)); });

  // Chromium prints "DevTools listening on ws://..." once its endpoint accepts clients.
  std::unique_lock lock(c->mu_);
  // The lock is declared after c, so the error returns below release it before c's destructor
  // joins the drain thread, which needs mu_ to finish.
  if (!c->cv_.wait_for(lock, std::chrono::seconds(30), [&] { return c->announced_ || c->ended_; })) {
    return Fail("chromium's DevTools endpoint did not open within 30 s: " + c->tail_);
  }
  if (!c->announced_) return Fail("chromium ended before its DevTools endpoint opened: " + c->tail_);
  c->wsUrl_ = *c->announced_;
  // "ws://127.0.0.1:PORT/devtools/browser/ID"
  size_t colon = c->wsUrl_.find(':', 5);
  c->port_ = std::stoi(c->wsUrl_.substr(colon + 1));
  lock.unlock();
  return c;
}

void HeadlessChromium::drain(platform::UniqueFd output) {
  std::array<char, 4096> buf;
  std::string pending;
  for (;;) {
    auto n = platform::ReadSome(output.get(), buf);
    if (!n || *n == 0) break;
    std::lock_guard lock(mu_);
    tail_.append(buf.data(), *n);
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    if (announced_) continue;
    pending.append(buf.data(), *n);
    size_t at = pending.find(kAnnouncement);
    // A read may stop in the middle of the address, so it counts only once its line end has
    // arrived; until then pending grows and is searched again.
    size_t end = at == std::string::npos ? at : pending.find_first_of("\r\n", at);
    if (end != std::string::npos) {
      announced_ = pending.substr(at + kAnnouncement.size(), end - at - kAnnouncement.size());
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void HeadlessChromium::Kill() { (void)process_.KillGroup(); }

HeadlessChromium::~HeadlessChromium() {
  Kill();
  // The crash handler Chromium starts in a session of its own may keep the output
  // open a moment longer; it ends with the browser.
  if (drain_.joinable()) drain_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace qmt::testing
