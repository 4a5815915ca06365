#include "http/spa.h"

#include <unistd.h>  // getpid

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/fd.h"
#include "platform/file_system.h"
#include "platform/self_path.h"
#include "http/static_files.h"

namespace qmt::http {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSpaRelative = "html/dist/spa";

std::mutex gRootMu;
std::string gRoot;  // guarded by gRootMu: the remembered front-end root

Status writeFile(const fs::path& path, std::string_view data) {
  auto fd = platform::CreateForWrite(path.string(), 0644, platform::FollowLinks::kYes);
  if (!fd) return Fail(fd.error());
  if (auto st = platform::WriteAll(fd->get(), data); !st) return Fail(Error::Wrap("write " + path.string() + ": ", st.error()));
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

// How long a start waits for another copy that is writing the same front end.
constexpr auto kSpaLockWait = std::chrono::seconds(60);

// Removes the temporary trees "<root>.tmp-<pid>-XXXXXX" whose writers are gone (the
// caller holds the root's lock, so no live writer of this machine is between steps).
void removeDeadWriters(const fs::path& root) {
  const std::string prefix = root.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root.parent_path().empty() ? fs::path(".") : root.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto owner = TemporaryOwner(std::string_view(name).substr(prefix.size()));
    if (!owner || (*owner != 0 && *owner != ::getpid() && platform::ProcessExists(*owner))) continue;
    std::error_code rmEc;
    fs::remove_all(entry.path(), rmEc);
  }
}

// Puts the complete tree `fresh` at `root` in one step and leaves the old tree at
// `fresh` for the caller to remove. A file system without an atomic exchange gets
// two renames (for a moment the root is missing, never half written).
Status swapInto(const fs::path& fresh, const fs::path& root) {
  auto exchanged = platform::ExchangePaths(fresh.string(), root.string());
  if (!exchanged) return Fail(exchanged.error());
  if (*exchanged) return {};
  const fs::path aside = fresh.string() + ".old";
  std::error_code ec;
  fs::rename(root, aside, ec);
  if (ec) return Fail("rename " + root.string() + ": " + ec.message());
  fs::rename(fresh, root, ec);
  if (ec) {
    std::error_code back;
    fs::rename(aside, root, back);
    return Fail("rename " + root.string() + ": " + ec.message());
  }
  fs::rename(aside, fresh, ec);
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

// Every answer of the front end gets its headers here: the policy above, and no
// framing by other sites. Hashed assets never change under their name, so a browser
// keeps them for a year without asking; the index (which names the current assets) and
// the unhashed files are checked again each time.
enum class Caching { kImmutable, kRevalidate, kNone };
Response frontEndAnswer(Response r, Caching caching = Caching::kNone) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
  if (r.status == 200 || r.status == 206 || r.status == 304) {
    if (caching == Caching::kImmutable) r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    if (caching == Caching::kRevalidate) r.headers.emplace_back("Cache-Control", "no-cache");
  }
  return r;
}

// True when the Accept-Encoding header admits `coding` (a q of 0 refuses it).
bool acceptsEncoding(std::string_view header, std::string_view coding) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = TrimSpaceView(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = TrimSpaceView(item.substr(0, semi));
    if (name != coding && name != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = TrimSpaceView(item.substr(semi + 1));
    if (!param.starts_with("q=")) return true;
    param.remove_prefix(2);
    return param.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

// The file at `path`, or the copy the build compressed beside it (.br, else .gz, when
// not older than the file) when the browser accepts that coding. Every form carries Vary, so a cache keeps them apart.
Response serveBuiltFile(const Request& req, const std::string& path, Caching caching) {
  static constexpr std::pair<std::string_view, std::string_view> kCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};
  ServeFileOptions options;
  options.extraHeaders.emplace_back("Vary", "Accept-Encoding");
  const std::string accepted = req.Header("Accept-Encoding");
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    for (const auto& [coding, suffix] : kCodings) {
      std::string encoded = path + std::string(suffix);
      if (!acceptsEncoding(accepted, coding) || !fs::is_regular_file(encoded, ec)) continue;
      // A file edited by hand after the build has no current copy.
      if (fs::last_write_time(encoded, ec) < fs::last_write_time(path, ec) || ec) continue;
      options.contentType = ContentTypeForPath(path);
      options.extraHeaders.emplace_back("Content-Encoding", std::string(coding));
      return frontEndAnswer(ServeFile(req, encoded, options), caching);
    }
  }
  return frontEndAnswer(ServeFile(req, path, options), caching);
}

Response folderRoute(const std::string& root, std::size_t prefixLength, Caching caching, const Request& req) {
  std::string path = SafeJoin(root, std::string_view(req.path()).substr(prefixLength));
  if (path.empty()) return frontEndAnswer(PlainNotFound());
  if (caching == Caching::kNone) return frontEndAnswer(ServeFile(req, path));
  return serveBuiltFile(req, path, caching);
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

namespace {

std::optional<std::string> spaStampOnDisk(const std::string& dir) {
  auto text = ReadWholeFile(fs::path(dir) / kSpaStampName);
  if (!text) return std::nullopt;
  return TrimSpace(*text);
}

}  // namespace

bool spaNeedsWrite(const std::string& dir, SpaFolder folder) {
  if (!spaBundleReady(dir)) return true;
  // With a stamp the files are a copy this program (or another version of it) wrote, and
  // a different built-in copy replaces them. Without one, a folder of the program's own
  // was written by a version from before stamps; in the working folder they were put
  // there by hand or by a build of the sources, and are the user's front end.
  auto stamp = spaStampOnDisk(dir);
  if (!stamp) return folder == SpaFolder::kProgramsOwn;
  return *stamp != EmbeddedSpaStamp();
}

Status materializeEmbeddedSPA(const std::string& dir) {
  fs::path root = fs::path(dir).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // "…/spa/"
  const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
  if (auto st = makeDir(parent); !st) return st;
  // Copies of the program starting together take turns; each writes a complete tree
  // of its own beside the root and swaps it in, so the root is never half written.
  auto lock = platform::LockFileWithin(root.string() + ".lock", kSpaLockWait, 0644);
  if (!lock) return Fail(lock.error());
  // Another copy may have written this very copy while this one waited.
  if (spaBundleReady(root.string()) && spaStampOnDisk(root.string()) == EmbeddedSpaStamp()) return {};
  removeDeadWriters(root);

  auto made = platform::MakeUniqueDir(root.string() + ".tmp-" + std::to_string(::getpid()) + "-");
  if (!made) return Fail(made.error());
  const fs::path fresh = *made;
  // Whatever happens below, the temporary tree (after the swap: the old root) goes.
  struct RemoveTree {
    fs::path path;
    ~RemoveTree() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{fresh};

  std::error_code ec;
  fs::permissions(fresh, fs::perms(0755), ec);
  for (const EmbeddedFile& f : EmbeddedSpaFiles()) {
    fs::path target = fresh / fs::path(std::string(f.path));
    if (auto st = makeDir(target.parent_path()); !st) return st;
    if (auto st = writeFile(target, f.data); !st) return st;
  }
  if (auto st = writeFile(fresh / kSpaStampName, EmbeddedSpaStamp() + "\n"); !st) return st;

  // What the built-in copy does not hold (the user's "downloads", notes) moves over.
  std::set<std::string> builtIn{std::string(kSpaStampName)};
  for (const EmbeddedFile& f : EmbeddedSpaFiles()) builtIn.insert(std::string(f.path.substr(0, f.path.find('/'))));
  if (fs::is_directory(root, ec)) {
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string name = entry.path().filename().string();
      if (builtIn.contains(name)) continue;
      std::error_code moveEc;
      fs::rename(entry.path(), fresh / entry.path().filename(), moveEc);
      if (moveEc) return Fail("rename " + entry.path().string() + ": " + moveEc.message());
    }
    if (ec) return Fail("read " + root.string() + ": " + ec.message());
    return swapInto(fresh, root);
  }
  fs::rename(fresh, root, ec);
  if (ec) return Fail("rename " + root.string() + ": " + ec.message());
  return {};
}

void mountSPAFromDisk(Router& r, const std::string& dir) {
  for (const char* method : {"GET", "HEAD"}) {
    // The build's files (hashed assets, icons) and the user's own (downloads, as they are).
    const std::pair<const char*, Caching> folders[] = {
        {"assets", Caching::kImmutable}, {"icons", Caching::kRevalidate}, {"downloads", Caching::kNone}};
    for (const auto& [folder, caching] : folders) {
      std::string prefix = std::string("/") + folder + "/";
      std::string root = (fs::path(dir) / folder).string();
      r.HandlePrefix(method, prefix, [root, n = prefix.size(), c = caching](Request& req) {
        return folderRoute(root, n, c, req);
      });
    }
    std::string favicon = (fs::path(dir) / "favicon.ico").string();
    r.Handle(method, "/favicon.ico",
             [favicon](Request& req) { return serveBuiltFile(req, favicon, Caching::kRevalidate); });
  }
}

void RememberSpaRoot(const std::string& dir) {
  std::lock_guard lock(gRootMu);
  gRoot = dir;
}

Result<std::string> PrepareSpa(const std::string& chosenRoot) {
  std::string root = chosenRoot.empty() ? resolveSpaRoot() : chosenRoot;
  // A chosen root (in the data folder) and the one beside the program hold only what the
  // program writes there; the working folder's may be the user's own.
  auto programDir = platform::ProgramDir();
  const bool besideProgram = programDir && fs::path(root) == fs::path(*programDir) / kSpaRelative;
  const SpaFolder folder = !chosenRoot.empty() || besideProgram ? SpaFolder::kProgramsOwn : SpaFolder::kShared;
  if (spaNeedsWrite(root, folder)) {
    if (auto st = materializeEmbeddedSPA(root); !st) return Fail(st.error());
  }
  return root;
}

void mountSPA(Router& r, const std::string& chosenRoot) {
  auto root = PrepareSpa(chosenRoot);
  if (!root) LogFatal("materialize spa: " + root.error().message());
  RememberSpaRoot(*root);
  mountSPAFromDisk(r, *root);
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
  return serveBuiltFile(req, index, Caching::kRevalidate);
}

}  // namespace qmt::http
