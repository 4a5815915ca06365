// The program's window on a real X server (Xvfb, started here), and the program
// without a display. Each run has a network namespace of its own, so its 127.0.0.1:7005
// never meets another run's.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/test_helpers.h"
#include "platform/process.h"
#include "support/isolated_run.h"
#include "support/private_program.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

extern char** environ;

namespace qmt {
namespace {

using ::testing::HasSubstr;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;
using testing::XRect;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Quillmate";

// This process's environment without any display, plus `extra`.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("XDG_DATA_HOME="))
      continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

nlohmann::json DesktopSettings(const std::filesystem::path& dir) {
  return nlohmann::json::parse(ReadFileText(dir / "data/config/config.json"))["desktop"];
}

void WriteDesktopSettings(const std::filesystem::path& dir, const nlohmann::json& desktop) {
  WriteFileText(dir / "data/config/config.json", nlohmann::json{{"desktop", desktop}}.dump(2));
}

// The screen as a PNG beside the test program, for a person to look at.
void SaveScreenshot(const std::string& display, const std::string& name) {
  platform::SpawnOptions options;
  options.argv = {"import", "-display", display, "-window", "root", name};
  auto child = platform::SpawnDetachedIO(options, /*quiet=*/true);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->Wait();
  EXPECT_TRUE(status && *status == 0) << "import failed (is imagemagick installed?)";
}

void Xdotool(const std::string& display, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv = {"xdotool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = ProgramEnvironment({"DISPLAY=" + display});
  auto child = platform::SpawnDetachedIO(options, /*quiet=*/true);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->Wait();
  EXPECT_TRUE(status && *status == 0) << "xdotool failed";
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = testing::XvfbServer::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    auto x = testing::XClient::Open(xvfb_->display());
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
  }

  std::unique_ptr<testing::IsolatedProcess> StartProgram() {
    testing::IsolatedRunOptions options;
    options.env = ProgramEnvironment({"DISPLAY=" + xvfb_->display(), "XDG_DATA_HOME=" + (dir_.path() / "xdg").string(),
                                      "NO_AT_BRIDGE=1"});
    auto program = testing::StartIsolated(qmt_.path(), dir_.path(), options);
    EXPECT_TRUE(program->started()) << program->startError();
    return program;
  }

  // The window once the front end is drawn in it: the screen shows more than the
  // blank background (the front end's text and colours).
  std::optional<unsigned long> WaitForFrontEnd() {
    auto window = x_->WaitForWindow(kTitle, 60s);
    if (!window) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (x_->ScreenColours() < 8) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);  // nothing announces a finished paint
    }
    return window;
  }

  testing::PrivateProgram qmt_{QMT_BINARY};  // the front-end files beside it are this test's
  TempDir dir_;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<testing::XClient> x_;
};

TEST_F(DesktopWindowTest, ShowsTheFrontEndAndReopensWhereItWasClosed) {
  WriteDesktopSettings(dir_.path(), {{"width", 900}, {"height", 600}, {"x", 40}, {"y", 30}, {"ui_scale", 1.25}});

  auto first = StartProgram();
  ASSERT_TRUE(first->started());
  auto window = WaitForFrontEnd();
  ASSERT_TRUE(window) << "no front end on the screen; output:\n" << first->Output();
  SaveScreenshot(xvfb_->display(), "desktop_window.png");
  EXPECT_EQ(x_->Geometry(*window), (XRect{40, 30, 900, 600}));

  // The user zooms in with Ctrl and the wheel (read from the X events in order, before
  // the close request), moves and resizes the window, and closes it through the window
  // manager.
  Xdotool(xvfb_->display(), {"mousemove", "300", "300", "keydown", "ctrl", "click", "4", "keyup", "ctrl"});
  x_->MoveResize(*window, {70, 80, 1000, 700});
  x_->RequestClose(*window);
  auto closed = first->Wait();
  EXPECT_TRUE(closed.exited);
  EXPECT_EQ(closed.exitCode, 0) << closed.err;
  EXPECT_EQ(DesktopSettings(dir_.path()),
            (nlohmann::json{{"width", 1000}, {"height", 700}, {"x", 70}, {"y", 80}, {"ui_scale", 1.5}}));

  // The next start opens there. SIGTERM, even before the page has loaded, closes it
  // through the window, which saves again with the zoom it opened with.
  auto second = StartProgram();
  ASSERT_TRUE(second->started());
  window = x_->WaitForWindow(kTitle, 60s);
  ASSERT_TRUE(window) << second->Output();
  EXPECT_EQ(x_->Geometry(*window), (XRect{70, 80, 1000, 700}));
  // MoveResize returns once the X server has sent the window its news, and the
  // program reads window events before the queued close.
  x_->MoveResize(*window, {90, 100, 800, 500});
  second->Signal(SIGTERM);
  auto stopped = second->Wait();
  EXPECT_TRUE(stopped.exited);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(DesktopSettings(dir_.path()),
            (nlohmann::json{{"width", 800}, {"height", 500}, {"x", 90}, {"y", 100}, {"ui_scale", 1.5}}));
}

TEST_F(DesktopWindowTest, FirstStartOpensAtTheDefaultSizeWhereTheSystemPlacesIt) {
  auto program = StartProgram();
  ASSERT_TRUE(program->started());
  auto window = WaitForFrontEnd();
  ASSERT_TRUE(window) << program->Output();
  auto geometry = x_->Geometry(*window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1100);
  EXPECT_EQ(geometry->height, 750);
  x_->RequestClose(*window);
  auto closed = program->Wait();
  EXPECT_EQ(closed.exitCode, 0) << closed.err;
  auto desktop = DesktopSettings(dir_.path());
  EXPECT_EQ(desktop["width"], 1100);
  EXPECT_EQ(desktop["height"], 750);
  EXPECT_EQ(desktop["ui_scale"], 1);
}

TEST_F(DesktopWindowTest, AZoomFromTheWheelLastsUntilTheNextPageLoad) {
  WriteDesktopSettings(dir_.path(), {{"width", 900}, {"height", 600}, {"x", 10}, {"y", 10}, {"ui_scale", 1.25}});
  auto program = StartProgram();
  ASSERT_TRUE(program->started());
  auto window = WaitForFrontEnd();
  ASSERT_TRUE(window) << program->Output();
  Xdotool(xvfb_->display(), {"mousemove", "300", "300"});
  auto stored = x_->SettledScreen(30s);
  ASSERT_TRUE(stored);
  // Ctrl+wheel zooms in: the page is drawn anew, larger.
  Xdotool(xvfb_->display(), {"keydown", "ctrl", "click", "4", "keyup", "ctrl"});
  ASSERT_TRUE(x_->WaitForScreen(*stored, /*equal=*/false, 30s)) << "the wheel did not zoom";
  auto zoomed = x_->SettledScreen(30s);
  ASSERT_TRUE(zoomed);
  // A reload (F5) loads the page again, which brings back the stored zoom: once the
  // reloaded front end is drawn and still, the window's zoom (stored when it closes)
  // is the configuration's again, not the wheel's. The zoom is what is compared, not
  // the picture: hover states and a caret make pixels differ between two loads.
  Xdotool(xvfb_->display(), {"key", "F5"});
  ASSERT_TRUE(x_->WaitForScreen(*zoomed, /*equal=*/false, 30s)) << "the page was not loaded again";
  ASSERT_TRUE(WaitForFrontEnd()) << program->Output();
  ASSERT_TRUE(x_->SettledScreen(30s));
  x_->RequestClose(*window);
  auto closed = program->Wait();
  EXPECT_EQ(closed.exitCode, 0) << closed.err;
  EXPECT_EQ(DesktopSettings(dir_.path())["ui_scale"], 1.25) << "the reloaded page kept the wheel's zoom";
}

// Reads one HTTP answer's status line from the program's server.
std::string StatusLine(testing::IsolatedProcess& program) {
  const std::string answer = program.Exchange("GET", "/");
  return answer.substr(0, answer.find("\r\n"));
}

TEST(NoDisplay, ServesUntilSIGTERMAndEndsWithStatus0) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* why;
  } cases[] = {
      {"no display named", {}, "No display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {"a display that cannot be opened", {"DISPLAY=:9876"}, "No display (cannot open display :9876)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::IsolatedRunOptions options;
    options.env = ProgramEnvironment(c.env);
    testing::PrivateProgram qmt(QMT_BINARY);
    auto program = testing::StartIsolated(qmt.path(), dir.path(), options);
    ASSERT_TRUE(program->started()) << program->startError();
    ASSERT_TRUE(program->WaitForOutput("open http://127.0.0.1:7005 in a browser", 60s)) << program->Output();
    EXPECT_THAT(program->Output(), HasSubstr(c.why));
    EXPECT_EQ(StatusLine(*program), "HTTP/1.1 200 OK");
    program->Signal(SIGTERM);
    auto run = program->Wait();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
}

}  // namespace
}  // namespace qmt
