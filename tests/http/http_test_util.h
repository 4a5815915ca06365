#pragma once
// Shared pieces of the server's integration tests: a real server on a free loopback
// port with the product's route table, a database of its own and a temporary working
// directory, and a small blocking HTTP client over real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/routes.h"
#include "http/server.h"
#include "http/spa.h"
#include "platform/fd.h"
#include "support/pg_cluster.h"
#include "support/test_server.h"

namespace qmt::testing {

namespace fs = std::filesystem;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A connected socket to 127.0.0.1:port; reads wait at most `timeoutMs`.
class Conn {
 public:
  explicit Conn(unsigned short port, int timeoutMs = 20000) : timeoutMs_(timeoutMs) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Appends what arrives to buf_; false at end of stream, error or time-out.
  bool ReadMore() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs_) != 1) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until `text` has arrived; returns everything up to and including it.
  std::string ReadUntil(std::string_view text) {
    std::size_t at;
    while ((at = buf_.find(text)) == std::string::npos) {
      if (!ReadMore()) return {};
    }
    std::string out = buf_.substr(0, at + text.size());
    buf_.erase(0, at + text.size());
    return out;
  }
  // True when the server closed the connection (end of stream) before `timeoutMs`.
  bool ClosedByPeer() {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, timeoutMs_) != 1) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // One whole answer (Content-Length or chunked body; none for HEAD/204/304).
  HttpReply ReadReply(bool head = false) {
    HttpReply r;
    std::string h = ReadUntil("\r\n\r\n");
    if (h.empty()) return r;
    std::size_t sp = h.find(' ');
    r.status = std::atoi(h.c_str() + sp + 1);
    std::size_t pos = h.find("\r\n") + 2;
    while (pos < h.size() - 2) {
      std::size_t nl = h.find("\r\n", pos);
      std::string line = h.substr(pos, nl - pos);
      std::size_t c = line.find(':');
      std::string name = line.substr(0, c);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(c + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = nl + 2;
    }
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        std::string line = ReadUntil("\r\n");
        if (line.empty()) break;
        std::size_t n = std::stoul(line, nullptr, 16);
        while (buf_.size() < n + 2) {
          if (!ReadMore()) return r;
        }
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
      return r;
    }
    std::size_t len = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!ReadMore()) break;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
  }
  std::string& buffer() { return buf_; }

 private:
  platform::UniqueFd fd_;
  bool connected_ = false;
  int timeoutMs_;
  std::string buf_;
};

// A request on a fresh connection.
inline HttpReply Call(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}, bool withHost = true) {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (withHost) req += fmt::format("Host: 127.0.0.1:{}\r\n", port);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: close\r\n\r\n";
  req += body;
  if (!c.Send(req)) return {};
  return c.ReadReply(method == "HEAD");
}

inline HttpReply PostJson(unsigned short port, const std::string& path, const nlohmann::json& body) {
  return Call(port, "POST", path, body.dump(), {{"Content-Type", "application/json"}});
}

// A fresh temporary folder, made the working directory for the test's life.
class TempCwd {
 public:
  TempCwd() {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "qmt-http-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::current_path(dir_);
  }
  ~TempCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path old_;
  fs::path dir_;
};

enum class Engine { kSqlite, kPostgres };

// Opens a migrated database of the engine and installs it as the process handle.
inline Result<std::shared_ptr<Database>> InstallTestDatabase(Engine engine, const std::string& name) {
  Result<std::shared_ptr<Database>> db = Fail("unset");
  if (engine == Engine::kSqlite) {
    db = OpenSqliteDatabase((fs::current_path() / "data/db/ai.sqlite3").string());
  } else {
    auto pg = PgCluster::Shared();
    if (!pg) return Fail(pg.error());
    auto dbName = (*pg)->CreateDatabase(name);
    if (!dbName) return Fail(dbName.error());
    db = OpenPostgresDatabase((*pg)->Params(*dbName));
  }
  if (!db) return db;
  if (auto st = (*db)->AutoMigrate(); !st) return Fail(st.error());
  InstallDatabaseForTesting(*db);
  return db;
}

// A fixture of API tests run on each engine: a working folder of its own, a database of
// the parameter's engine installed as the process's, and a real server over both.
class EngineApiTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto d = InstallTestDatabase(GetParam(), "api");
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    server_ = std::make_unique<TestServer>();
  }
  void TearDown() override {
    server_.reset();
    InstallDatabaseForTesting(nullptr);
  }
  // POSTs `body` and returns the answer's JSON; any status but 200 fails the test.
  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    HttpReply r = PostJson(server_->port(), path, body);
    EXPECT_EQ(r.status, 200) << path;
    return r.json();
  }

  TempCwd cwd_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<TestServer> server_;
};

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

}  // namespace qmt::testing
