// Front-end hosting: the built-in copy written to disk, the folders served from it,
// the index fallback, conditional requests, ranges and refused paths.
#include "http/spa.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "http/static_files.h"
#include "http_test_util.h"

namespace qmt::testing {
namespace {

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Spa, BuiltInCopyHoldsTheFrontEndTree) {
  std::set<std::string> tops;
  bool hasIndex = false;
  for (const auto& f : http::EmbeddedSpaFiles()) {
    tops.insert(std::string(f.path.substr(0, f.path.find('/'))));
    if (f.path == "index.html") hasIndex = !f.data.empty();
  }
  EXPECT_TRUE(hasIndex);
  for (const char* t : {"assets", "icons", "favicon.ico", "logo.png"}) EXPECT_TRUE(tops.contains(t)) << t;
  EXPECT_FALSE(tops.contains("downloads"));
}

// The stamp is hashed when the front end is built; the folders written by earlier
// versions carry it, so it must be the hash of exactly this stream: each file's path
// and size (a line each) and then its bytes, in the table's order.
TEST(Spa, BuiltInStampIsTheHashOfPathsSizesAndBytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& f : http::EmbeddedSpaFiles()) {
    const std::string head = fmt::format("{}\n{}\n", f.path, f.data.size());
    EVP_DigestUpdate(ctx.get(), head.data(), head.size());
    EVP_DigestUpdate(ctx.get(), f.data.data(), f.data.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(http::EmbeddedSpaStamp(), hex);
}

TEST(Spa, MaterializeReplacesOnlyTheBuiltInEntries) {
  TempCwd cwd;
  fs::path root = cwd.path() / "html/dist/spa";
  writeText(root / "downloads/mine.bin", "user file");
  writeText(root / "notes.txt", "keep me");
  writeText(root / "assets/stale-old.js", "old");
  writeText(root / "index.html", "old index");

  ASSERT_TRUE(http::materializeEmbeddedSPA(root.string()));
  EXPECT_EQ(readText(root / "downloads/mine.bin"), "user file");
  EXPECT_EQ(readText(root / "notes.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root / "assets/stale-old.js"));
  for (const auto& f : http::EmbeddedSpaFiles()) EXPECT_EQ(readText(root / std::string(f.path)), f.data) << f.path;
  EXPECT_TRUE(http::spaBundleReady(root.string()));
}

// A folder written from another built-in copy (an older version of the program) is
// written again; one placed by hand or built from html/ (no stamp) in the working
// folder is served as it is.
TEST(Spa, ADifferentBuiltInCopyReplacesStaleFilesAndAHandPlacedOneStays) {
  TempCwd cwd;
  fs::path root = cwd.path() / "html/dist/spa";
  using http::SpaFolder;
  for (SpaFolder folder : {SpaFolder::kShared, SpaFolder::kProgramsOwn}) EXPECT_TRUE(http::spaNeedsWrite(root.string(), folder));
  ASSERT_TRUE(http::materializeEmbeddedSPA(root.string()));
  EXPECT_EQ(readText(root / std::string(http::kSpaStampName)), http::EmbeddedSpaStamp() + "\n");
  for (SpaFolder folder : {SpaFolder::kShared, SpaFolder::kProgramsOwn}) EXPECT_FALSE(http::spaNeedsWrite(root.string(), folder));

  // What the previous version left: its own stamp, index and assets, and the user's files.
  writeText(root / std::string(http::kSpaStampName), "0123abcd\n");
  writeText(root / "index.html", "<html>old version</html>");
  writeText(root / "assets/index-OLDHASH.js", "old");
  writeText(root / "downloads/mine.bin", "user file");
  for (SpaFolder folder : {SpaFolder::kShared, SpaFolder::kProgramsOwn}) EXPECT_TRUE(http::spaNeedsWrite(root.string(), folder));
  ASSERT_TRUE(http::materializeEmbeddedSPA(root.string()));
  EXPECT_FALSE(http::spaNeedsWrite(root.string(), SpaFolder::kShared));
  EXPECT_FALSE(fs::exists(root / "assets/index-OLDHASH.js"));
  EXPECT_EQ(readText(root / "downloads/mine.bin"), "user file");
  for (const auto& f : http::EmbeddedSpaFiles()) EXPECT_EQ(readText(root / std::string(f.path)), f.data) << f.path;
  // Nothing of the swap is left beside the root but its lock.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(root.parent_path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"spa", "spa.lock"}));

  // No stamp: a build of html/ or a hand-placed front end in the working folder stays;
  // beside the program it was written by a version from before stamps, and goes.
  fs::remove(root / std::string(http::kSpaStampName));
  writeText(root / "index.html", "<html>my own build</html>");
  EXPECT_FALSE(http::spaNeedsWrite(root.string(), SpaFolder::kShared));
  EXPECT_TRUE(http::spaNeedsWrite(root.string(), SpaFolder::kProgramsOwn));
}

// Several writers at once (copies of the program starting together): each finishes
// without an error, and a reader never finds the root missing or half written.
TEST(Spa, WritersAtOnceNeverLeaveAHalfWrittenRoot) {
  TempCwd cwd;
  fs::path root = cwd.path() / "html/dist/spa";
  ASSERT_TRUE(http::materializeEmbeddedSPA(root.string()));
  std::string index;
  for (const auto& f : http::EmbeddedSpaFiles()) {
    if (f.path == "index.html") index = std::string(f.data);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = readText(root / "index.html");
      // The fallback of two renames may leave the root missing for a moment; never a
      // file with other contents.
      if (!seen.empty() && seen != index) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 5; ++i) {
    writers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        // A stale stamp makes every writer write.
        writeText(root / std::string(http::kSpaStampName), "stale\n");
        if (!http::materializeEmbeddedSPA(root.string())) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(readText(root / "index.html"), index);
}

TEST(Spa, ReadinessAndRootResolution) {
  TempCwd cwd;
  fs::path root = cwd.path() / "html/dist/spa";
  EXPECT_FALSE(http::spaDirReady(root.string()));
  writeText(root / "index.html", "");
  EXPECT_FALSE(http::spaDirReady(root.string()));  // empty index
  writeText(root / "index.html", "<p>x</p>");
  EXPECT_TRUE(http::spaDirReady(root.string()));
  EXPECT_FALSE(http::spaBundleReady(root.string()));  // no assets yet
  fs::create_directories(root / "assets");
  EXPECT_FALSE(http::spaBundleReady(root.string()));
  writeText(root / "assets/a.js", "1");
  EXPECT_TRUE(http::spaBundleReady(root.string()));
  EXPECT_EQ(http::resolveSpaRoot(), root.string());
}

class SpaServer : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<TestServer>(http::ServerOptions{}, true); }
  void TearDown() override { server_.reset(); }
  unsigned short port() { return server_->port(); }
  fs::path root() { return cwd_.path() / "html/dist/spa"; }

  TempCwd cwd_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SpaServer, FirstStartWritesTheFrontEndBesideTheProgramAndServesIt) {
  // No front end under the working directory: it is written under the program's folder.
  std::string index = http::spaIndexHTML();
  ASSERT_FALSE(index.empty());
  auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(fs::path(index), exe / "html/dist/spa/index.html");

  for (const char* target : {"/", "/task?project_id=1", "/settings"}) {
    HttpReply r = Call(port(), "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.body, readText(index)) << target;
  }
}

TEST_F(SpaServer, NoOtherSiteMayFrameTheFrontEnd) {
  writeText(root() / "index.html", "<html>cwd</html>");
  writeText(root() / "assets/app.js", "console.log(1)");
  writeText(root() / "favicon.ico", "ico");
  server_ = std::make_unique<TestServer>(http::ServerOptions{}, true);
  for (const char* target : {"/", "/task?project_id=1", "/assets/app.js", "/assets/missing.js", "/favicon.ico",
                             "/index.html"}) {
    HttpReply r = Call(port(), "GET", target);
    EXPECT_NE(r.status, 0) << target;
    const std::string policy = r.header("content-security-policy");
    EXPECT_TRUE(policy.ends_with("frame-ancestors 'self'")) << target << ": " << policy;
    for (const char* directive : {"default-src 'self'", "object-src 'none'", "frame-src 'none'", "base-uri 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << target << ": " << directive;
    }
    EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN") << target;
  }
}

TEST_F(SpaServer, ServesFoldersWithTypesConditionalsAndRanges) {
  // A front end in the working directory wins on the next mount.
  writeText(root() / "index.html", "<html>cwd</html>");
  writeText(root() / "assets/app.js", "console.log(1)");
  writeText(root() / "assets/app.css", "body{}");
  writeText(root() / "assets/m.wasm", "\0asm");
  writeText(root() / "downloads/report.txt", "0123456789");
  writeText(root() / "secret.txt", "outside the folders");
  server_ = std::make_unique<TestServer>(http::ServerOptions{}, true);

  struct Case {
    const char* target;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/app.css", 200, "text/css; charset=utf-8"},
      {"/assets/m.wasm", 200, "application/wasm"},
      {"/downloads/report.txt", 200, "text/plain; charset=utf-8"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
      {"/assets/", 404, nullptr},                 // no directory listings
      {"/assets/../secret.txt", 404, nullptr},
      {"/assets/%2e%2e/secret.txt", 404, nullptr},
      {"/assets/..%2fsecret.txt", 404, nullptr},
      {"/assets/..%5csecret.txt", 404, nullptr},
      {"/assets//etc/passwd", 404, nullptr},
      {"/icons/%2fetc%2fpasswd", 404, nullptr},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.type) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    }
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.target;
  }

  // The date is the file's own, in the HTTP form; a day later than it is not modified
  // since, a day earlier is (and a date in another form is no date at all).
  {
    using namespace std::chrono;
    const sys_seconds when = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(58);
    std::filesystem::last_write_time(root() / "downloads/report.txt", file_clock::from_sys(when));
  }
  HttpReply full = Call(port(), "GET", "/downloads/report.txt");
  EXPECT_EQ(full.header("last-modified"), "Thu, 29 Feb 2024 23:59:58 GMT");
  const std::pair<const char*, int> since[] = {{"Fri, 01 Mar 2024 00:00:00 GMT", 304},
                                               {"Wed, 28 Feb 2024 23:59:58 GMT", 200},
                                               {"Thu, 30 Feb 2024 00:00:00 GMT", 200},
                                               {"Friday, 01-Mar-24 00:00:00 GMT", 200}};
  for (const auto& [date, status] : since) {
    EXPECT_EQ(Call(port(), "GET", "/downloads/report.txt", "", {{"If-Modified-Since", date}}).status, status) << date;
  }
  HttpReply byTag = Call(port(), "GET", "/downloads/report.txt", "", {{"If-None-Match", full.header("etag")}});
  EXPECT_EQ(byTag.status, 304);
  HttpReply byDate = Call(port(), "GET", "/downloads/report.txt", "", {{"If-Modified-Since", full.header("last-modified")}});
  EXPECT_EQ(byDate.status, 304);
  HttpReply older = Call(port(), "GET", "/downloads/report.txt", "", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);

  const std::tuple<const char*, int, const char*> ranges[] = {
      {"bytes=2-4", 206, "234"}, {"bytes=7-", 206, "789"}, {"bytes=-2", 206, "89"}, {"bytes=20-30", 416, nullptr}};
  for (const auto& [range, status, body] : ranges) {
    HttpReply r = Call(port(), "GET", "/downloads/report.txt", "", {{"Range", range}});
    EXPECT_EQ(r.status, status) << range;
    if (body) {
      EXPECT_EQ(r.body, body) << range;
    }
  }
  HttpReply head = Call(port(), "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "14");

  HttpReply redirect = Call(port(), "GET", "/index.html?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "./?x=1");
  HttpReply nested = Call(port(), "GET", "//evil.example/index.html");
  EXPECT_EQ(nested.status, 301);
  EXPECT_EQ(nested.header("location"), "./");  // never another site
  EXPECT_EQ(Call(port(), "GET", "/").body, "<html>cwd</html>");
}

// The build's compressed copies go to browsers that accept them, with the original's
// type; hashed assets are kept for a year, the index and icons are checked each time,
// the user's downloads carry no caching advice.
TEST_F(SpaServer, CompressedCopiesAndCachingHeaders) {
  writeText(root() / "index.html", "<html>cwd</html>");
  writeText(root() / "index.html.gz", "gzip-index");
  writeText(root() / "assets/app-1a2b.js", "console.log(1)");
  writeText(root() / "assets/app-1a2b.js.br", "brotli-js");
  writeText(root() / "assets/app-1a2b.js.gz", "gzip-js");
  writeText(root() / "assets/edited.css", "body{}");
  writeText(root() / "assets/edited.css.gz", "gzip-css");
  writeText(root() / "downloads/report.txt", "plain");
  writeText(root() / "downloads/report.txt.gz", "gzip-report");
  // Edited by hand after the build: its compressed copy is out of date.
  fs::last_write_time(root() / "assets/edited.css", fs::last_write_time(root() / "assets/edited.css.gz") + std::chrono::seconds(5));
  server_ = std::make_unique<TestServer>(http::ServerOptions{}, true);

  constexpr const char* kYear = "public, max-age=31536000, immutable";
  struct Case {
    const char* target;
    const char* accept;
    const char* body;
    const char* encoding;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/assets/app-1a2b.js", "gzip, deflate, br", "brotli-js", "br", "text/javascript; charset=utf-8", kYear},
      {"/assets/app-1a2b.js", "gzip", "gzip-js", "gzip", "text/javascript; charset=utf-8", kYear},
      {"/assets/app-1a2b.js", "br;q=0, gzip;q=0.5", "gzip-js", "gzip", "text/javascript; charset=utf-8", kYear},
      {"/assets/app-1a2b.js", "", "console.log(1)", "", "text/javascript; charset=utf-8", kYear},
      {"/assets/app-1a2b.js", "identity, br;q=0.0, gzip;q=0", "console.log(1)", "", "text/javascript; charset=utf-8", kYear},
      {"/assets/app-1a2b.js", "*", "brotli-js", "br", "text/javascript; charset=utf-8", kYear},
      {"/assets/edited.css", "gzip", "body{}", "", "text/css; charset=utf-8", kYear},
      {"/", "gzip, br", "gzip-index", "gzip", "text/html; charset=utf-8", "no-cache"},
      {"/task?project_id=1", "", "<html>cwd</html>", "", "text/html; charset=utf-8", "no-cache"},
      {"/downloads/report.txt", "gzip", "plain", "", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*c.accept) headers.emplace_back("Accept-Encoding", c.accept);
    HttpReply r = Call(port(), "GET", c.target, "", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-encoding"), c.encoding);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), c.cache);
    if (*c.cache) {
      EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    }
  }
  // A revalidation of the compressed form answers 304 with the same caching advice.
  HttpReply first = Call(port(), "GET", "/assets/app-1a2b.js", "", {{"Accept-Encoding", "br"}});
  HttpReply again = Call(port(), "GET", "/assets/app-1a2b.js", "",
                         {{"Accept-Encoding", "br"}, {"If-None-Match", first.header("etag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("cache-control"), kYear);
}

// The built-in copy carries compressed forms of its larger text files.
TEST(Spa, BuiltInCopyCarriesCompressedAssets) {
  std::map<std::string, size_t> sizes;
  for (const auto& f : http::EmbeddedSpaFiles()) sizes[std::string(f.path)] = f.data.size();
  int scripts = 0;
  for (const auto& [p, size] : sizes) {
    // Below 1 KiB the headers of an encoded answer cost more than they save.
    if (!(p.ends_with(".js") || p.ends_with(".css")) || size < 1024) continue;
    ++scripts;
    ASSERT_TRUE(sizes.contains(p + ".gz")) << p;
    ASSERT_TRUE(sizes.contains(p + ".br")) << p;
    EXPECT_LT(sizes[p + ".gz"], size) << p;
    EXPECT_LT(sizes[p + ".br"], size) << p;
  }
  EXPECT_GT(scripts, 0);
}

TEST(StaticFiles, ContentTypesOfTheBuiltInTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},        {"a.svg", "image/svg+xml"},
      {"a.PNG", "image/png"},                {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},               {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},                 {"a.js.map", "application/json"},
      {"a.webp", "image/webp"},              {"a", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(http::ContentTypeForPath(name), type) << name;
}

}  // namespace
}  // namespace qmt::testing
