// Desktop window figures, measured on an Xvfb display this program starts:
//   1. start to the first HTTP answer without a display: the program as built (the web
//      view is a module it never loads there) against the same program with GTK and
//      WebKit preloaded, which is what linking them into the program would cost;
//   2. start to the front end drawn in the window (the page's heading on the screen,
//      just after its load event), and the memory of the program with its web
//      processes once the page is shown;
//   3. baseline: Chromium (the engine of Electron) showing the same front end from the
//      same server as an app window, timed and measured the same way.
// Every program runs in a network namespace of its own (its own 127.0.0.1:7005), all
// of them in one D-Bus session bus as on a desktop.
// Usage: desktop_bench [runs, default 5] [another build of qmt]
// With another build (its web-view module beside it), that build's window is measured in
// the same rounds too: a before and after of one run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "support/isolated_run.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qmt::testing::XRect;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("LD_PRELOAD="))
      continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Parent of each process, from /proc.
pid_t ParentOf(pid_t pid) {
  // Read through the stream (not a streambuf iterator): a process that ends meanwhile
  // makes the read fail, which the stream turns into a failed state, not an exception.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// A field ("VmRSS:", "Pss:") of a /proc file, in KiB.
long FieldKiB(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

struct Memory {
  double rssMiB = 0;  // resident pages of every process, shared libraries counted in each
  double pssMiB = 0;  // shared pages divided among their users: the tree's fair total
  int processes = 0;
};

// The process and all its descendants.
Memory TreeMemory(pid_t root) {
  std::vector<pid_t> tree = {root};
  std::vector<pid_t> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (std::all_of(name.begin(), name.end(), ::isdigit)) all.push_back(std::stoi(name));
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t p : all) {
      if (std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
      if (std::find(tree.begin(), tree.end(), ParentOf(p)) != tree.end()) {
        tree.push_back(p);
        grew = true;
      }
    }
  }
  Memory m;
  for (pid_t p : tree) {
    const std::string base = "/proc/" + std::to_string(p);
    m.rssMiB += FieldKiB(base + "/status", "VmRSS:") / 1024.0;
    m.pssMiB += FieldKiB(base + "/smaps_rollup", "Pss:") / 1024.0;
  }
  m.processes = static_cast<int>(tree.size());
  return m;
}

// Until the heading area of the page shows text (more than a background or two).
bool WaitForDrawn(qmt::testing::XClient& x, Clock::time_point deadline) {
  const XRect heading{0, 0, 420, 160};
  while (x.ScreenColours(heading, 1) < 4) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double FirstAnswerMs(const std::vector<std::string>& extraEnv) {
  qmt::testing::TempDir dir;
  qmt::testing::IsolatedRunOptions options;
  options.env = Environment(extraEnv);
  const auto start = Clock::now();
  auto program = qmt::testing::StartIsolated(QMT_BINARY, dir.path(), options);
  double ms = -1;
  while (program->started() && Clock::now() - start < 20s) {
    auto sock = program->ConnectLoopback(7005);
    if (!sock) continue;  // not listening yet
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:7005\r\nConnection: close\r\n\r\n";
    char buf[64];
    if (qmt::platform::WriteAll(sock->get(), request) && qmt::platform::ReadSome(sock->get(), buf).value_or(0) > 0) {
      ms = Ms(Clock::now() - start);
      break;
    }
  }
  program->Signal(SIGTERM);
  program->Wait();
  return ms;
}

struct WindowRun {
  double drawnMs = -1;  // start to the page's heading drawn on the screen
  Memory memory;
};

WindowRun ProgramWindow(const std::string& binary, const std::string& display, qmt::testing::XClient& x,
                        const std::string& extraEnv) {
  qmt::testing::TempDir dir;
  qmt::testing::IsolatedRunOptions options;
  options.env = Environment({"DISPLAY=" + display, "XDG_DATA_HOME=" + (dir.path() / "xdg").string(), "NO_AT_BRIDGE=1"});
  if (!extraEnv.empty()) options.env->push_back(extraEnv);
  WindowRun run;
  const auto start = Clock::now();
  auto program = qmt::testing::StartIsolated(binary, dir.path(), options);
  if (WaitForDrawn(x, start + 30s)) run.drawnMs = Ms(Clock::now() - start);
  auto window = x.WaitForWindow("Quillmate", 30s);
  if (!window) return run;
  std::this_thread::sleep_for(3s);  // settled: the page's requests done, caches warm
  run.memory = TreeMemory(program->pid());
  x.RequestClose(*window);
  program->Wait();
  return run;
}

// Chromium as an app window on the front end of a program serving without a display,
// started inside that program's network namespace.
WindowRun ChromiumWindow(const std::string& display, qmt::testing::XClient& x) {
  qmt::testing::TempDir dir;
  qmt::testing::IsolatedRunOptions options;
  options.env = Environment({});
  auto server = qmt::testing::StartIsolated(QMT_BINARY, dir.path(), options);
  WindowRun run;
  if (!server->WaitForOutput("in a browser", 20s)) return run;
  qmt::platform::SpawnOptions chromium;
  const std::string ns = fmt::format("--net=/proc/{}/ns/net", server->pid());
  chromium.argv = {"nsenter", ns, "--", "chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                   "--password-store=basic", "--user-data-dir=" + (dir.path() / "chromium").string(),
                   "--window-position=0,0", "--window-size=1100,750", "--app=http://127.0.0.1:7005"};
  chromium.env = Environment({"DISPLAY=" + display});
  const auto start = Clock::now();
  auto child = qmt::platform::SpawnDetachedIO(chromium, /*quiet=*/true);
  if (!child) return run;
  if (WaitForDrawn(x, start + 30s)) {
    run.drawnMs = Ms(Clock::now() - start);
    std::this_thread::sleep_for(3s);
    run.memory = TreeMemory(child->pid());
  }
  (void)child->KillGroup();
  server->Signal(SIGTERM);
  server->Wait();
  return run;
}

void Report(const char* what, const std::vector<WindowRun>& runs) {
  std::vector<double> drawn, rss, pss;
  int processes = 0;
  for (const auto& r : runs) {
    drawn.push_back(r.drawnMs);
    rss.push_back(r.memory.rssMiB);
    pss.push_back(r.memory.pssMiB);
    processes = r.memory.processes;
  }
  fmt::print("{}: front end drawn {:.0f} ms after start; memory {:.0f} MiB RSS summed, {:.0f} MiB PSS "
             "({} processes) [medians of {}]\n",
             what, Median(drawn), Median(rss), Median(pss), processes, runs.size());
}

}  // namespace

// A desktop session always has a D-Bus session bus; a bare Xvfb has none, and there
// GLib would start one for every window (dbus-launch) and WebKit's accessibility an
// accessibility bus that outlives the run. So the benchmark runs itself inside a session
// bus of its own, ended with it. The bus listens on a path rather than an abstract
// socket, which each network namespace would hide.
static void EnterSessionBus(char** argv) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  const std::string config = (std::filesystem::temp_directory_path() / "qmt-bench-session-bus.conf").string();
  std::ifstream in("/usr/share/dbus-1/session.conf");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string from = "<listen>unix:tmpdir=/tmp</listen>";
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), "<listen>unix:dir=/tmp</listen>");
  std::ofstream(config) << text;
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + config, "--"};
  for (char** a = argv; *a; ++a) args.emplace_back(*a);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp(raw[0], raw.data());
  fmt::print(stderr, "dbus-run-session could not be started; measuring without a session bus\n");
}

int main(int argc, char** argv) {
  EnterSessionBus(argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto xvfb = qmt::testing::XvfbServer::Start();
  if (!xvfb) {
    fmt::print(stderr, "{}\n", xvfb.error().message());
    return 1;
  }
  auto x = qmt::testing::XClient::Open((*xvfb)->display());
  if (!x) return 1;

  std::vector<double> plain, preloaded;
  const std::string toolkit =
      "LD_PRELOAD=libwebkit2gtk-4.1.so.0 libjavascriptcoregtk-4.1.so.0 libgtk-3.so.0 libgdk-3.so.0";
  for (int i = 0; i < runs; ++i) {
    plain.push_back(FirstAnswerMs({}));
    preloaded.push_back(FirstAnswerMs({toolkit}));
  }
  fmt::print("start to first HTTP answer, no display: {:.1f} ms as built; {:.1f} ms with GTK and WebKit loaded at "
             "start ({:.1f}x) [medians of {}]\n",
             Median(plain), Median(preloaded), Median(preloaded) / Median(plain), runs);

  // The window as built, then the renderer settings WebKitGTK takes from outside, each
  // in the same rounds as Chromium so that every ratio is of one run.
  struct Variant {
    std::string name;
    std::string env;
    std::vector<WindowRun> runs;
    std::string binary = QMT_BINARY;
  };
  std::vector<Variant> variants = {
      {"qmt (WebKitGTK) as built", "", {}},
      // The program sets this variable itself where there is no GPU render node: the same
      // window, as a check on the noise between rows of one run.
      {"qmt, WebKit's DMABuf renderer off by hand", "WEBKIT_DISABLE_DMABUF_RENDERER=1", {}},
      {"qmt, compositing off as well", "WEBKIT_DISABLE_COMPOSITING_MODE=1", {}},
      {"qmt, Skia painting on the CPU as well", "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", {}},
  };
  if (argc > 2) variants.push_back({std::string("the other build, ") + argv[2], "", {}, argv[2]});
  std::vector<WindowRun> chromium;
  // Each round starts one place further along, Chromium included: the first window of a
  // round measured slower than the others, whichever it was.
  const size_t n = variants.size() + 1;
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < n; ++k) {
      const size_t at = (i + k) % n;
      if (at == variants.size()) {
        chromium.push_back(ChromiumWindow((*xvfb)->display(), **x));
      } else {
        auto& v = variants[at];
        v.runs.push_back(ProgramWindow(v.binary, (*xvfb)->display(), **x, v.env));
      }
    }
  }
  auto medianOf = [](const std::vector<WindowRun>& rs, auto field) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(field(r));
    return Median(v);
  };
  auto drawn = [](const WindowRun& r) { return r.drawnMs; };
  auto pss = [](const WindowRun& r) { return r.memory.pssMiB; };
  for (const auto& v : variants) {
    Report(v.name.c_str(), v.runs);
    fmt::print("  against Chromium in the same rounds: first paint {:.2f}x, PSS {:.2f}x\n",
               medianOf(v.runs, drawn) / medianOf(chromium, drawn), medianOf(v.runs, pss) / medianOf(chromium, pss));
  }
  Report("baseline: Chromium --app, same front end", chromium);
  return 0;
}
