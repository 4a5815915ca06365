#include "headless_chromium.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace qmt::testing {

namespace fs = std::filesystem;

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
  if (!::mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  c->dir_ = tmpl;

  platform::SpawnOptions spawn;
  spawn.argv = {kChromiumPath, fmt::format("--remote-debugging-port={}", port),
                fmt::format("--user-data-dir={}", (c->dir_ / "profile").string())};
  for (auto& f : TestFlags()) spawn.argv.push_back(f);
  spawn.argv.push_back("about:blank");
  auto child = platform::SpawnDetachedIO(spawn, /*quiet=*/true);
  if (!child) return Fail("start chromium: " + child.error().message());
  c->process_ = std::move(*child);

  // Chromium writes DevToolsActivePort (port, then the browser's WebSocket path) into
  // the profile once the endpoint listens. It is a file and no child of ours tells us
  // about it, so it is looked for every 20 ms.
  const fs::path activePort = c->dir_ / "profile" / "DevToolsActivePort";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(activePort);
    int announced = 0;
    std::string path;
    if (in >> announced >> path && announced > 0) {
      c->port_ = announced;
      c->wsUrl_ = fmt::format("ws://127.0.0.1:{}{}", announced, path);
      return c;
    }
    auto exited = c->process_.TryWait();
    if (exited && *exited) return Fail(fmt::format("chromium exited with status {} before its DevTools port opened", **exited));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("chromium's DevTools port did not open within 30 s");
}

void HeadlessChromium::Kill() { (void)process_.KillGroup(); }

HeadlessChromium::~HeadlessChromium() {
  Kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace qmt::testing
