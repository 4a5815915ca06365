// Xvfb started with -displayfd (it takes the first free display number and writes it),
// and an Xlib client for the window tests.
#include "xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <set>
#include <string_view>
#include <thread>

#include "platform/fd.h"

namespace qmt::testing {
namespace {

// Starts a private X server and then drives it over separate Xlib connections, whose handles the
// classes keep as void* and cast back through Dpy. XvfbServer::Start yields the display name that
// XClient::Open and ClipboardOwner::Start connect to. XClient works by asking the server afresh:
// window searches sleep on the connection between looks, while the screen waits compare hashes of
// repeated captures. ClipboardOwner sets up its connection on the caller's thread and then leaves
// it to a serving thread, which the destructor must end before the connection is closed.
Display* Dpy(void* d) { return static_cast<Display*>(d); }

// Windows come and go while they are looked at; a request about one that has just gone
// fails, which is no reason to end the program (Xlib's default handler exits).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Gives an empty string for a window that has no name or has just gone. Xlib allocates the value,
// so it is copied by its length and then freed here.
std::string WindowTitle(Display* dpy, Window w) {
  XTextProperty prop{};
  if (!XGetWMName(dpy, w, &prop) || !prop.value) return "";
  std::string title(reinterpret_cast<char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return title;
}

}  // namespace

Result<std::unique_ptr<XvfbServer>> XvfbServer::Start() {
  // With exec, Xvfb takes over the shell's process instead of running as its child. -noreset keeps
  // the server from resetting when its last client disconnects, so a test may close one client and
  // open another.
  platform::SpawnOptions options;
  // Only the display number comes out on standard output; Xvfb's notices go nowhere.
  options.argv = {"sh", "-c",
                  "exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>/dev/null"};
  auto child = platform::SpawnPiped(options);
  if (!child) return Fail(Error::Wrap("Xvfb: ", child.error()));
  std::string out;
  char buf[64];
  // The number may arrive in pieces, so reading goes on until the newline. "99\n" is cut to "99"
  // below and becomes the display name ":99".
  while (out.find('\n') == std::string::npos) {
    auto n = platform::ReadSome(child->stdoutRead.get(), buf);
    if (!n || *n == 0) return Fail("Xvfb ended before it named its display (is the xvfb package installed?)");
    out.append(buf, *n);
  }
  out.resize(out.find('\n'));
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(child->process), ":" + out));
}

XvfbServer::~XvfbServer() {
  // SIGTERM lets Xvfb remove its socket and lock file; the child's owner kills it if
  // that does not end it.
  if (process_.running()) {
    (void)platform::SignalProcessGroup(process_.pid(), SIGTERM);
    (void)process_.WaitFor(std::chrono::seconds(5));
  }
}

Result<std::unique_ptr<XClient>> XClient::Open(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return Fail("cannot open X display " + display);
  // The handler is process-wide, so it also covers the other connections of this program.
  XSetErrorHandler(IgnoreXError);
  // Reports creation, mapping and changes of the root's direct children, which is what wakes
  // WaitForWindow.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  return std::unique_ptr<XClient>(new XClient(dpy));
}

XClient::~XClient() { XCloseDisplay(Dpy(display_)); }

std::vector<unsigned long> XClient::WindowsTitled(const std::string& title) {
  Display* dpy = Dpy(display_);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<unsigned long> found;
  // Only direct children of the root are searched, listed from the bottom of the stack to the top.
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    // A title set after the window appeared is announced as a property change.
    XSelectInput(dpy, children[i], PropertyChangeMask);
    // Fails for a window that has gone since the query, which is then skipped. One that is created
    // but not yet mapped is not viewable and does not count.
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
        WindowTitle(dpy, children[i]) == title)
      found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

std::optional<unsigned long> XClient::WaitForWindow(const std::string& title, std::chrono::milliseconds limit) {
  Display* dpy = Dpy(display_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto windows = WindowsTitled(title); !windows.empty()) return windows.front();
    while (XPending(dpy)) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The look comes before this test, so a limit of 0 still gives one look, and a window that
    // appears as the last poll runs out is still found.
    if (left.count() <= 0) return std::nullopt;
    // Woken by the next notification (a window created, mapped, changed or retitled).
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

std::optional<XRect> XClient::Geometry(unsigned long window) {
  Display* dpy = Dpy(display_);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, window, &a)) return std::nullopt;
  Window child = 0;
  int x = 0, y = 0;
  // The attributes give a position relative to the parent, so the window's own origin (0, 0) is
  // translated to root coordinates instead.
  XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  return XRect{x, y, a.width, a.height};
}

void XClient::MoveResize(unsigned long window, const XRect& rect) {
  Display* dpy = Dpy(display_);
  XMoveResizeWindow(dpy, window, rect.x, rect.y, static_cast<unsigned>(rect.width),
                    static_cast<unsigned>(rect.height));
  // Waits until the server has processed the request, not until the program has repainted. False
  // keeps queued events.
  XSync(dpy, False);
}

// Only sends the message: the program decides whether to close, and the window may still exist on
// return.
void XClient::RequestClose(unsigned long window) {
  Display* dpy = Dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &event);
  XSync(dpy, False);
}

size_t XClient::ScreenColours(std::optional<XRect> area, int step) {
  Display* dpy = Dpy(display_);
  Window root = DefaultRootWindow(dpy);
  if (!area) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, root, &a);
    area = XRect{0, 0, a.width, a.height};
  }
  XImage* image = XGetImage(dpy, root, area->x, area->y, static_cast<unsigned>(area->width),
                            static_cast<unsigned>(area->height), AllPlanes, ZPixmap);
  // The capture fails if the area reaches outside the screen, and the count is then 0.
  if (!image) return 0;
  std::set<unsigned long> colours;
  // Image coordinates start at the area's corner, not the screen's. With step 4, a 1280x1024 area
  // is sampled at 320 x 256 points.
  for (int y = 0; y < area->height; y += step)
    for (int x = 0; x < area->width; x += step) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size();
}

size_t XClient::ScreenHash() {
  Display* dpy = Dpy(display_);
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, root, &a);
  XImage* image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (!image) return 0;
  // Hashes the raw image rows. std::hash is only sure to repeat within one run, so don't store the
  // value or compare it between runs.
  size_t hash = std::hash<std::string_view>()(
      std::string_view(image->data, static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height)));
  XDestroyImage(image);
  return hash;
}

// Nothing announces a finished paint, so the screen is looked at every 100 ms.
constexpr auto kScreenLook = std::chrono::milliseconds(100);

std::optional<size_t> XClient::SettledScreen(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t last = ScreenHash();
  int same = 1;
  while (same < 3) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kScreenLook);
    size_t now = ScreenHash();
    // A changed picture counts as its own first look. Hashes A, B, B, B give 1, 1, 2, 3, so B is
    // returned after three sleeps.
    same = now == last ? same + 1 : 1;
    last = now;
  }
  return last;
}

bool XClient::WaitForScreen(size_t hash, bool equal, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With equal true this loops while the picture differs from hash, with equal false while it is
  // still the same.
  while ((ScreenHash() == hash) != equal) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kScreenLook);
  }
  return true;
}

Result<std::unique_ptr<ClipboardOwner>> ClipboardOwner::Start(const std::string& display, std::string text) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return Fail("cannot open X display " + display);
  // The selection belongs to a window; this one is never mapped and goes with the
  // connection.
  Window owner = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), owner, CurrentTime);
  // Once this returns the server has handled the ownership request, so a paste right after Start
  // finds the owner. Requests that come before the thread runs wait on the connection.
  XSync(dpy, False);
  platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  return std::unique_ptr<ClipboardOwner>(new ClipboardOwner(dpy, std::move(text), std::move(stop)));
}

ClipboardOwner::ClipboardOwner(void* display, std::string text, platform::UniqueFd stop)
    : display_(display), text_(std::move(text)), stop_(std::move(stop)) {
  // Started in the body, once text_ and stop_ are initialised, because Serve reads both.
  thread_ = std::thread([this] { Serve(); });
}

ClipboardOwner::~ClipboardOwner() {
  uint64_t one = 1;
  // Wakes the poll in Serve. The join must come before XCloseDisplay, since the thread uses the
  // connection until it returns.
  ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
  XCloseDisplay(Dpy(display_));
}

void ClipboardOwner::Serve() {
  Display* dpy = Dpy(display_);
  const Atom targets = XInternAtom(dpy, "TARGETS", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom plain = XInternAtom(dpy, "text/plain;charset=utf-8", False);
  for (;;) {
    // Xlib may already have read events into its own queue, where poll cannot see them, so the
    // queue is emptied before each wait.
    while (XPending(dpy)) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = event.xselectionrequest;
      XSelectionEvent answer{};
      answer.type = SelectionNotify;
      answer.requestor = req.requestor;
      answer.selection = req.selection;
      answer.target = req.target;
      answer.time = req.time;
      answer.property = req.property;
      if (req.target == targets) {
        // The text forms a GTK program offers after a copy.
        Atom offered[] = {targets, utf8, plain};
        // Xlib takes format 32 data as an array of longs, which Atom matches. The property is
        // written before the notification, because the requestor reads it on being notified.
        XChangeProperty(dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 3);
      } else if (req.target == utf8 || req.target == plain) {
        XChangeProperty(dpy, req.requestor, req.property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      } else {
        // A property of None tells the requestor that this target is refused, so it is not left
        // waiting.
        answer.property = None;
      }
      XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
      XFlush(dpy);
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents) return;
  }
}

}  // namespace qmt::testing
