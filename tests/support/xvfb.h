#pragma once
// A real X server for tests of the desktop window (Xvfb on a display number it picks
// itself), and a small X client to look at and drive the windows shown on it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace qmt::testing {

// Xvfb with one 1280x1024 screen of 24-bit colour, listening only on its local socket
// (a file, so programs in other network namespaces reach it too). Stopped and reaped
// when destroyed.
class XvfbServer {
 public:
  static Result<std::unique_ptr<XvfbServer>> Start();
  ~XvfbServer();

  const std::string& display() const { return display_; }  // ":N"

 private:
  XvfbServer(platform::ChildProcess process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}
  platform::ChildProcess process_;
  std::string display_;
};

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const XRect&) const = default;
};

// One connection to an X display. Thread contract: one thread at a time.
class XClient {
 public:
  static Result<std::unique_ptr<XClient>> Open(const std::string& display);
  ~XClient();

  // The top-level windows titled `title` now.
  std::vector<unsigned long> WindowsTitled(const std::string& title);
  // Waits for a mapped top-level window titled `title`, woken by the X server's
  // notifications of new and mapped windows; none after `limit`.
  std::optional<unsigned long> WaitForWindow(const std::string& title, std::chrono::milliseconds limit);
  // The window's position on the screen and its size.
  std::optional<XRect> Geometry(unsigned long window);
  void MoveResize(unsigned long window, const XRect& rect);
  // Asks the window to close as a window manager's close button does
  // (WM_PROTOCOLS / WM_DELETE_WINDOW).
  void RequestClose(unsigned long window);
  // The number of different colours in `area` (the whole screen when none), counted on
  // every `step`th pixel of every `step`th row: 1 for a blank screen.
  size_t ScreenColours(std::optional<XRect> area = std::nullopt, int step = 4);
  // A hash of every pixel of the screen: equal hashes, the same picture.
  size_t ScreenHash();
  // Waits until the screen has stopped changing (the same picture in three looks
  // 100 ms apart) and returns its hash; none after `limit`.
  std::optional<size_t> SettledScreen(std::chrono::milliseconds limit);
  // Waits until the screen shows the picture `hash` (or, with `equal` false, any other
  // one); false after `limit`.
  bool WaitForScreen(size_t hash, bool equal, std::chrono::milliseconds limit);

 private:
  explicit XClient(void* display) : display_(display) {}
  void* display_;  // Display*
};

// Holds the CLIPBOARD selection with a text, as another program does after a copy,
// and hands it to every program that asks until destroyed.
class ClipboardOwner {
 public:
  static Result<std::unique_ptr<ClipboardOwner>> Start(const std::string& display, std::string text);
  ~ClipboardOwner();

 private:
  ClipboardOwner(void* display, std::string text, platform::UniqueFd stop);
  void Serve();
  void* display_;  // Display*, used by the serving thread only after Start
  std::string text_;
  platform::UniqueFd stop_;  // eventfd: readable once the owner is being destroyed
  std::thread thread_;
};

}  // namespace qmt::testing
