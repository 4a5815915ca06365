#include "core/http_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/test_helpers.h"
#include "core/text.h"
#include "support/tinyproxy.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::Tinyproxy;

void WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Blocks until the peer closes the connection (curl does on time-out or cancel).
void WaitForPeerClose(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// A minimal HTTP/1.1 responder on 127.0.0.1, one connection at a time. The handler
// gets the connection and the raw request (head and body) and writes the answer.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(listen_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request = ReadRequest(fd);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      handler_(fd, request);
      ::close(fd);
    }
  }

  static std::string ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) return data;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = ToLowerAscii(data.substr(0, headEnd));
        size_t cl = head.find("content-length:");
        if (cl != std::string::npos) want = std::stoul(head.substr(cl + 15));
      }
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

std::string Answer(int status, std::string_view body, std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extraHeaders, body);
}

void EchoHandler(int fd, const std::string& request) {
  WriteAllTo(fd, Answer(201, request, "X-Reply: yes\r\n"));
}

TEST(HttpClientTest, SendsMethodHeadersAndBody) {
  LoopbackServer server(EchoHandler);
  HttpClient client = HTTPClient(std::chrono::seconds(10), false);
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/chat/completions");
  req.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
  req.body = R"({"model":"m"})";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_THAT(resp->body, HasSubstr("POST /v1/chat/completions HTTP/1.1\r\n"));
  EXPECT_THAT(resp->body, HasSubstr("Authorization: Bearer sk-test\r\n"));
  EXPECT_THAT(resp->body, HasSubstr("\r\n\r\n{\"model\":\"m\"}"));
  EXPECT_THAT(resp->body, Not(HasSubstr("Expect:")));

  req = {};
  req.method = "DELETE";
  req.url = server.url("/x");
  resp = client.Do(req);
  ASSERT_TRUE(resp);
  EXPECT_THAT(resp->body, HasSubstr("DELETE /x HTTP/1.1"));
}

TEST(HttpClientTest, RequestsWithCredentialsDoNotFollowRedirects) {
  LoopbackServer target(EchoHandler);
  const std::string location = target.url("/elsewhere");
  LoopbackServer origin([&](int fd, const std::string&) {
    WriteAllTo(fd, Answer(302, "", "Location: " + location + "\r\n"));
  });
  HttpClient client = HTTPClient(std::chrono::seconds(10), false);
  struct Case {
    HttpHeaders headers;
    int status;
  } cases[] = {
      {{}, 201},
      {{{"api-key", "secret-mimo-key"}}, 302},
      {{{"Authorization", "Bearer sk-test"}}, 302},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = origin.url("/v1/models");
    req.headers = c.headers;
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
  }
  // Only the request without a credential reached the other host.
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_THAT(target.requests()[0], Not(HasSubstr("secret-mimo-key")));
}

TEST(HttpClientTest, StreamsLinesAsTheyArriveAndStopsOnRequest) {
  LoopbackServer server([](int fd, const std::string&) {
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::string_view part : {"data: one\r\n\r\nda", "ta: two\n\n", "data: [DONE]\n\n"}) {
      WriteAllTo(fd, fmt::format("{:x}\r\n{}\r\n", part.size(), part));
    }
    WriteAllTo(fd, "0\r\n\r\n");
  });
  HttpClient client = HTTPClient(std::chrono::seconds(10), false);
  HttpRequest req;
  req.url = server.url("/stream");

  for (bool stopEarly : {false, true}) {
    std::vector<std::string> lines;
    int headerStatus = 0;
    LineSplitter splitter;
    HttpClient::StreamHandlers h;
    h.onHeaders = [&](int status, const HttpHeaders& headers) {
      headerStatus = status;
      EXPECT_THAT(headers, ::testing::Contains(std::pair<std::string, std::string>("Content-Type", "text/event-stream")));
    };
    h.onData = [&](std::string_view chunk) {
      return splitter.Feed(chunk, [&](std::string_view line) {
        if (!line.empty()) lines.emplace_back(line);
        return !(stopEarly && lines.size() == 1);
      });
    };
    auto status = client.Stream(req, h);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(headerStatus, 200);
    if (stopEarly) {
      EXPECT_EQ(lines, (std::vector<std::string>{"data: one"}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "data: [DONE]"}));
    }
  }
}

TEST(HttpClientTest, TimeOutCoversTheWholeExchange) {
  EXPECT_EQ(HTTPClient(std::chrono::milliseconds(0), false).timeout(), std::chrono::seconds(30));
  EXPECT_FALSE(HTTPClient(std::chrono::milliseconds(-5), false).proxy());
  // Headers arrive, the body never ends.
  LoopbackServer server([](int fd, const std::string&) {
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    WaitForPeerClose(fd);
  });
  HttpClient client(std::chrono::milliseconds(300), std::nullopt);
  HttpRequest req;
  req.url = server.url();
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("GET \"" + server.url() + "\""));
}

TEST(HttpClientTest, CancelEndsAWaitingTransferAtOnce) {
  LoopbackServer server([](int fd, const std::string&) {
    WriteAllTo(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    WaitForPeerClose(fd);
  });
  HttpClient client = HTTPClient(std::chrono::seconds(120), false);
  HttpRequest req;
  req.url = server.url();
  auto token = CancelToken::Create();
  std::promise<void> firstChunk;
  std::thread canceller([&] {
    firstChunk.get_future().wait();
    token->Cancel();
  });
  bool signalled = false;
  HttpClient::StreamHandlers h;
  h.onData = [&](std::string_view) {
    if (!signalled) firstChunk.set_value();
    signalled = true;
    return true;
  };
  auto status = client.Stream(req, h, token.get());
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrorCode::kCancelled)) << status.error().message();

  // A token that fired before the call ends it before anything is sent.
  auto fired = CancelToken::Create();
  fired->Cancel(Error("stopped"));
  EXPECT_EQ(client.Do(req, fired.get()).error().message(), "stopped");
}

TEST(HttpClientTest, TransportErrorsNameTheURLWithoutCredentials) {
  int port;
  {
    LoopbackServer closed([](int, const std::string&) {});
    port = closed.port();
  }
  HttpClient client = HTTPClient(std::chrono::seconds(5), false);
  HttpRequest req;
  req.url = fmt::format("http://user:topsecret@127.0.0.1:{}/v1", port);
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr(fmt::format("\"http://127.0.0.1:{}/v1\"", port)));
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("topsecret")));
  req.url = "file:///etc/passwd";
  EXPECT_FALSE(client.Do(req));
}

TEST(HttpClientTest, EffectiveProxy) {
  struct Case {
    ProxyConfig in;
    bool ok;
    std::string url, user, password;
  } cases[] = {
      {{"", "bob", "pw"}, true, "", "", ""},
      {{" http://127.0.0.1:3128 ", "", "pw"}, true, "http://127.0.0.1:3128", "", ""},
      {{"http://127.0.0.1:3128", " bob ", " pw "}, true, "http://127.0.0.1:3128", "bob", " pw "},
      {{"http://own:p%40ss@127.0.0.1:3128/", "bob", "pw"}, true, "http://127.0.0.1:3128/", "own", "p@ss"},
      {{"not a url", "", ""}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = EffectiveProxy(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in.url;
    if (!got) continue;
    if (c.url.empty()) {
      EXPECT_FALSE(*got) << c.in.url;
      continue;
    }
    ASSERT_TRUE(*got) << c.in.url;
    EXPECT_EQ((*got)->url, c.url);
    EXPECT_EQ((*got)->username, c.user);
    EXPECT_EQ((*got)->password, c.password);
  }
}

TEST(HttpClientProxyTest, ConfiguredProxyCarriesProviderCalls) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  LoopbackServer server(EchoHandler);
  HttpRequest req;
  req.url = server.url("/v1/models");

  auto open = Tinyproxy::Start();
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_TRUE(SaveProxyConfig((*open)->URL(), "", ""));
  auto viaProxy = HTTPClient(std::chrono::seconds(10), true).Do(req);
  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  EXPECT_EQ(viaProxy->status, 201);
  EXPECT_THAT(viaProxy->body, HasSubstr("tinyproxy"));  // its Via header
  auto direct = HTTPClient(std::chrono::seconds(10), false).Do(req);
  ASSERT_TRUE(direct);
  EXPECT_THAT(direct->body, Not(HasSubstr("tinyproxy")));

  // A proxy URL that does not parse is ignored: the call goes direct.
  ASSERT_TRUE(SaveProxyConfig("not a url", "", ""));
  EXPECT_FALSE(HTTPClient(std::chrono::seconds(10), true).proxy());
}

TEST(HttpClientProxyTest, ProxyCredentialsFromSettingsOrTheURL) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  LoopbackServer server(EchoHandler);
  HttpRequest req;
  req.url = server.url("/v1/models");
  auto guarded = Tinyproxy::Start("alice", "s3cret-pw-42");
  ASSERT_TRUE(guarded) << guarded.error().message();
  const std::string proxyURL = (*guarded)->URL();

  struct Case {
    std::string url, user, password;
    bool admitted;  // refused: tinyproxy answers 407 without, 401 with wrong credentials
  } cases[] = {
      {proxyURL, "alice", "s3cret-pw-42", true},
      {proxyURL, "alice", "wrong", false},
      {proxyURL, "", "", false},
      {"http://alice:s3cret-pw-42@" + proxyURL.substr(7), "mallory", "wrong", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(UpdateConfig([&](Config& cfg) -> Status {
      cfg.proxy = ProxyConfig{c.url, c.user, c.password};
      return {};
    }));
    auto resp = HTTPClient(std::chrono::seconds(10), true).Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    if (c.admitted) {
      EXPECT_EQ(resp->status, 201) << c.url << " " << c.user;
      EXPECT_THAT(resp->body, HasSubstr("tinyproxy"));
    } else {
      EXPECT_THAT(resp->status, ::testing::AnyOf(401, 407)) << c.url << " " << c.user;
    }
  }
}

}  // namespace
}  // namespace qmt
