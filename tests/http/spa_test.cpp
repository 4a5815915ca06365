// Front-end hosting: the built-in copy written to disk, the folders served from it,
// the index fallback, conditional requests, ranges and refused paths.
#include "http/spa.h"

#include <fstream>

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

  HttpReply full = Call(port(), "GET", "/downloads/report.txt");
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
