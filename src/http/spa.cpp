#include "http/spa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "core/console.h"
#include "platform/fd.h"
#include "platform/self_path.h"
#include "http/static_files.h"

namespace qmt::http {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSpaRelative = "html/dist/spa";

std::mutex gRootMu;
std::string gRoot;  // guarded by gRootMu: the remembered front-end root

Status writeFile(const fs::path& path, std::string_view data) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(platform::ErrnoError("open " + path.string(), errno));
  if (auto st = platform::WriteAll(fd.get(), data); !st) return Fail(Error::Wrap("write " + path.string() + ": ", st.error()));
  return {};
}

Status makeDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

// What the page may load. Model answers are shown in it: besides the sanitiser, this
// keeps them from loading scripts, frames, plugins, fonts or styles from elsewhere, from
// sending forms, and from talking to any server but this program's own (images and
// media from elsewhere load only once the user clicks them, which img-src and
// media-src must then allow). No other site may show the page in a frame of its own (a
// framed page could be made to click on the user's behalf).
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: http: https:; media-src 'self' data: blob: http: https:; font-src 'self' data:; "
    "connect-src 'self' data: blob: http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

// Every answer of the front end carries the policy.
Response frontEndAnswer(Response r) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
  return r;
}

Response folderRoute(const std::string& root, std::size_t prefixLength, const Request& req) {
  std::string path = SafeJoin(root, std::string_view(req.path()).substr(prefixLength));
  if (path.empty()) return frontEndAnswer(PlainNotFound());
  return frontEndAnswer(ServeFile(req, path));
}

}  // namespace

bool spaDirReady(const std::string& dir) {
  std::error_code ec;
  fs::path index = fs::path(dir) / "index.html";
  return fs::is_regular_file(index, ec) && fs::file_size(index, ec) > 0 && !ec;
}

bool spaBundleReady(const std::string& dir) {
  if (!spaDirReady(dir)) return false;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir) / "assets", ec);
  return !ec && it != fs::directory_iterator();
}

std::string resolveSpaRoot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    fs::path p = cwd / kSpaRelative;
    if (spaDirReady(p.string())) return p.string();
  }
  if (spaDirReady(kSpaRelative)) {
    fs::path abs = fs::absolute(kSpaRelative, ec);
    return ec ? std::string(kSpaRelative) : abs.string();
  }
  auto dir = platform::ProgramDir();
  if (!dir) return kSpaRelative;
  return (fs::path(*dir) / kSpaRelative).string();
}

Status materializeEmbeddedSPA(const std::string& dir) {
  fs::path root(dir);
  if (auto st = makeDir(root); !st) return st;
  // Replace exactly the top-level entries the built-in copy holds.
  std::set<std::string> tops;
  for (const EmbeddedFile& f : EmbeddedSpaFiles()) tops.insert(std::string(f.path.substr(0, f.path.find('/'))));
  for (const std::string& top : tops) {
    std::error_code ec;
    fs::remove_all(root / top, ec);
    if (ec) return Fail("remove " + (root / top).string() + ": " + ec.message());
  }
  for (const EmbeddedFile& f : EmbeddedSpaFiles()) {
    fs::path target = root / fs::path(std::string(f.path));
    if (auto st = makeDir(target.parent_path()); !st) return st;
    if (auto st = writeFile(target, f.data); !st) return st;
  }
  return {};
}

void mountSPAFromDisk(Router& r, const std::string& dir) {
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* folder : {"assets", "icons", "downloads"}) {
      std::string prefix = std::string("/") + folder + "/";
      std::string root = (fs::path(dir) / folder).string();
      r.HandlePrefix(method, prefix, [root, n = prefix.size()](Request& req) { return folderRoute(root, n, req); });
    }
    std::string favicon = (fs::path(dir) / "favicon.ico").string();
    r.Handle(method, "/favicon.ico", [favicon](Request& req) { return frontEndAnswer(ServeFile(req, favicon)); });
  }
}

void RememberSpaRoot(const std::string& dir) {
  std::lock_guard lock(gRootMu);
  gRoot = dir;
}

void mountSPA(Router& r) {
  std::string root = resolveSpaRoot();
  RememberSpaRoot(root);
  if (!spaBundleReady(root)) {
    if (auto st = materializeEmbeddedSPA(root); !st) LogFatal("materialize spa: " + st.error().message());
  }
  mountSPAFromDisk(r, root);
  r.SetFallback([](Request& req) { return serveSPAIndex(req); });
}

std::string spaIndexHTML() {
  std::string root;
  {
    std::lock_guard lock(gRootMu);
    root = gRoot;
  }
  if (root.empty() || !spaDirReady(root)) return {};
  return (fs::path(root) / "index.html").string();
}

Response serveSPAIndex(const Request& req) {
  std::string index = spaIndexHTML();
  if (index.empty()) return Response::Empty(404);
  constexpr std::string_view kIndex = "/index.html";
  if (req.path().ends_with(kIndex)) {
    // A relative target, so a path such as "//host/index.html" cannot send the
    // browser to another site.
    std::string to = "./";
    auto q = req.target().find('?');
    if (q != std::string::npos) to += req.target().substr(q);
    Response r = Response::Empty(301);
    r.headers.emplace_back("Location", to);
    return frontEndAnswer(std::move(r));
  }
  return frontEndAnswer(ServeFile(req, index));
}

}  // namespace qmt::http
