// The server's conventions over real sockets: exact routing and the API 404 object,
// the Host and cross-origin checks, recovery, concurrency, caps and time-outs.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http_test_util.h"

namespace qmt::testing {
namespace {

using http::Request;
using http::Response;
using nlohmann::json;

TEST(ServerRoutes, UnknownAndInexactPathsGetTheApiNotFoundObject) {
  TestServer s;
  // `path` is what the error object must echo. It differs from `target` in the last row, where the
  // query string is dropped.
  struct Case {
    const char* method;
    const char* target;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/api/nothing", "/api/nothing"},
      {"GET", "/apix", "/apix"},
      {"POST", "/api/project/list/", "/api/project/list/"},  // no trailing-slash redirect
      {"POST", "/api/Project/list", "/api/Project/list"},    // no case correction
      {"POST", "/api//project/list", "/api//project/list"},  // no path cleaning
      {"GET", "/api/project/list", "/api/project/list"},     // wrong method
      {"GET", "/api/nothing?x=1", "/api/nothing"},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(s.port(), c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    // Compared as text, not as parsed JSON, so key order and spacing count too; nlohmann's dump
    // writes the keys sorted: code, message, path.
    EXPECT_EQ(r.body, json({{"code", 404}, {"message", "api not found"}, {"path", c.path}}).dump()) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  }
}

TEST(ServerRoutes, EveryTablePathIsRegistered) {
  TestServer s;
  for (const auto& e : http::ApiRouteTable()) {
    std::string path = e.path;
    // Turns a route pattern into a concrete path by cutting at the first parameter: "/api/x/:id"
    // becomes "/api/x/some-id". Whatever follows that parameter is cut off as well.
    if (auto p = path.find("/:"); p != std::string::npos) path = path.substr(0, p) + "/some-id";
    http::BeastRequest raw;
    raw.method_string(e.method);
    raw.target(path);
    Request req(raw, "");
    // Asks the router directly instead of sending a request, so no handler runs and no database is
    // needed.
    EXPECT_NE(s.router().Match(req), nullptr) << e.method << " " << e.path;
  }
}

TEST(ServerRoutes, NonApiPathWithoutFrontEndIsPlain404) {
  TestServer s;
  // A free function, not a member of this server, so what it remembers may come from an earlier
  // test; setting it here keeps the result independent of test order.
  http::RememberSpaRoot("");
  HttpReply r = Call(s.port(), "GET", "/task?project_id=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST(ServerEnvelope, MalformedOrIncompleteBodiesGetParameterErrors) {
  // Declared before the server so that it is destroyed after it: the server is gone before the
  // temporary folder is.
  TempCwd cwd;
  ASSERT_TRUE(InstallTestDatabase(Engine::kSqlite, "envelope"));
  TestServer s;
  const std::pair<const char*, const char*> cases[] = {
      {"{", "参数错误: "},
      {"", "参数错误: "},
      {"[1,2]", "参数错误: "},
      {R"({"description":"x"})", "参数错误: Key: 'title'"},
      {R"({"title":""})", "参数错误: Key: 'title'"},
      {R"({"title":5})", "参数错误: field \"title\" must be a string"},
      {R"({"title":"t","project_id":7})", "参数错误: field \"project_id\""},
  };
  for (const auto& [body, prefix] : cases) {
    HttpReply r = Call(s.port(), "POST", "/api/project/save", body, {{"Content-Type", "application/json"}});
    // Parameter errors travel in the "error" field of an ordinary 200 answer, so the status alone
    // does not tell a refusal from a success.
    EXPECT_EQ(r.status, 200) << body;
    std::string err = r.json().value("error", "");
    EXPECT_TRUE(err.starts_with(prefix)) << body << " -> " << err;
  }
  // Nothing was written by any of them.
  HttpReply list = Call(s.port(), "POST", "/api/project/list");
  EXPECT_EQ(list.json()["project_list"], json::array());
}

TEST(ServerEnvelope, DeeplyNestedBodiesAreRefusedAndTheServerLivesOn) {
  TempCwd cwd;
  ASSERT_TRUE(InstallTestDatabase(Engine::kSqlite, "deep"));
  TestServer s;
  // Balanced brackets, so the JSON is well formed and depth is the sole reason to refuse it. The
  // bodies below put it at different places: inside a nested object, or directly as the value of a
  // top-level field.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"/api/shell/connect", R"({"task_id":"t","project_id":"p","shell":{"type":)" + deep + "}}"},
      {"/api/project/save", R"({"title":"t","config":{"x":)" + deep + "}}"},
      {"/api/shell/command", R"({"model":"m","task_id":"t","mimo_tts":)" + deep + "}"},
      {"/api/llm/save", R"({"name":"n","model_list":)" + deep + "}"},
  };
  for (const auto& [path, body] : cases) {
    HttpReply r = Call(s.port(), "POST", path, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.json().value("error", "").starts_with("参数错误: JSON nesting deeper than 256 levels at byte "))
        << path << " -> " << r.body;
  }
  // 256 levels in all (the body, "config" and 254 arrays) are still fine.
  std::string fine = std::string(254, '[') + std::string(254, ']');
  // The accepted side of the boundary: 2 objects + 254 arrays = 256 levels. One more level would
  // fall under the error checked above.
  HttpReply ok = Call(s.port(), "POST", "/api/project/save", R"({"title":"t","config":{"x":)" + fine + "}}",
                      {{"Content-Type", "application/json"}});
  EXPECT_FALSE(ok.json().contains("error")) << ok.body;
  EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
}

TEST(ServerEnvelope, AnswersEscapeMarkupCharactersAndSortKeys) {
  TestServer s(http::ServerOptions{}, false, [](http::Router& r) {
    r.Handle("GET", "/api/test/echo", [](Request&) { return Response::Json({{"z", "<a&b>"}, {"a", 1}}); });
  });
  HttpReply r = Call(s.port(), "GET", "/api/test/echo");
  EXPECT_EQ(r.body, R"({"a":1,"z":"\u003ca\u0026b\u003e"})");
}

TEST(ServerRecovery, ThrowingHandlerGives500WithoutBodyAndServerLivesOn) {
  TestServer s(http::ServerOptions{}, false, [](http::Router& r) {
    // The return type has to be spelled out: a lambda that only throws would be deduced to return
    // void.
    r.Handle("GET", "/api/test/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  });
  HttpReply r = Call(s.port(), "GET", "/api/test/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // A 404 object here shows that the exception ended one request and not the server.
  EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
}

TEST(ServerHostCheck, OnlyTheServersOwnNamesAreServed) {
  TestServer s;
  const std::string port = std::to_string(s.port());
  // 404 means the Host was accepted and routing then found nothing; 403 means it was refused
  // before that. The port is part of the name, so the right address with no port or with another
  // port is refused.
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + port, 404},     // served: the API 404 object
      {"localhost:" + port, 404},
      {"LOCALHOST:" + port, 404},
      {"evil.example:" + port, 403},  // DNS rebinding
      {"127.0.0.1", 403},
      {"127.0.0.1:1", 403},
      {"127.0.0.1:" + port + ".evil", 403},
  };
  for (const auto& [host, status] : cases) {
    HttpReply r = Call(s.port(), "GET", "/api/nothing", "", {{"Host", host}}, false);
    EXPECT_EQ(r.status, status) << host;
  }
  // No Host at all (HTTP/1.0).
  Conn c(s.port());
  // Sent raw because HTTP/1.0 allows a request without Host; the check must refuse a missing name
  // as well as a wrong one.
  c.Send("GET /api/nothing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.ReadReply().status, 403);
}

TEST(ServerCors, OwnAndAllowedOriginsGetHeadersOthersAre403) {
  http::ServerOptions opts;
  opts.allowedOrigins = {"http://front.example:8080"};
  TestServer s(opts);
  const std::string own = fmt::format("http://127.0.0.1:{}", s.port());
  const std::string ownLocal = fmt::format("http://localhost:{}", s.port());

  // A request without Origin is not a cross-origin one: it is served, and gets no CORS header.
  HttpReply none = Call(s.port(), "GET", "/api/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.header("access-control-allow-origin"), "");

  for (const std::string& origin : {own, ownLocal, std::string("http://front.example:8080")}) {
    HttpReply r = Call(s.port(), "GET", "/api/nothing", "", {{"Origin", origin}});
    EXPECT_EQ(r.status, 404) << origin;
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);

    // The preflight path has no route, yet the answer is 204 and not 404, so preflights are
    // settled before routing.
    HttpReply pre = Call(s.port(), "OPTIONS", "/any/path", "", {{"Origin", origin}});
    EXPECT_EQ(pre.status, 204) << origin;
    EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "Origin,Content-Length,Content-Type");
    EXPECT_EQ(pre.header("access-control-max-age"), "43200");
  }
  for (const char* origin : {"http://evil.example", "http://127.0.0.1:9001", "null", "http://127.0.0.1"}) {
    EXPECT_EQ(Call(s.port(), "GET", "/api/nothing", "", {{"Origin", origin}}).status, 403) << origin;
    EXPECT_EQ(Call(s.port(), "OPTIONS", "/api/nothing", "", {{"Origin", origin}}).status, 403) << origin;
  }
}

TEST(ServerCors, DebugModeAdmitsTheDevelopmentServer) {
  http::ServerOptions opts;
  opts.debug = true;
  TestServer s(opts);
  // The same origin gets 403 in the test above, where debug is off.
  HttpReply r = Call(s.port(), "GET", "/api/nothing", "", {{"Origin", "http://127.0.0.1:9001"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://127.0.0.1:9001");
}

TEST(ServerConcurrency, SlowHandlerDoesNotDelayOtherRequests) {
  // These are declared before the server because the handler captures them by reference; they must
  // outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, entered = false, finished = false;
  TestServer s(http::ServerOptions{}, false, [&](http::Router& r) {
    r.Handle("GET", "/api/test/slow", [&](Request&) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // Waiting releases `mu`, which lets the test thread take it below. The 30 s bound keeps a
      // failed test from hanging for good.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      finished = true;
      return Response::Json({{"ok", true}});
    });
  });
  std::thread slow([&] { EXPECT_EQ(Call(s.port(), "GET", "/api/test/slow").status, 200); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // While the slow handler is still blocked, others are answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
  {
    std::lock_guard lock(mu);
    // Still false means the five answers came while the handler was blocked; had its wait timed
    // out, this would be true. Flag and release share one lock, so the handler cannot finish
    // between the two steps.
    EXPECT_FALSE(finished);
    released = true;
  }
  cv.notify_all();
  // Must come before the locals go out of scope: destroying a joinable std::thread ends the
  // process.
  slow.join();
}

TEST(ServerConcurrency, HundredsOfIdleConnectionsDoNotStopTheServer) {
  TestServer s;
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Half of them send half a header and stall.
  for (int i = 0; i < 150; ++i) idle[i]->Send("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1");
  EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
}

TEST(ServerLimits, TricklingClientsAreCutOffByReadTimeouts) {
  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(300);
  opts.bodyTimeout = std::chrono::milliseconds(300);
  TestServer s(opts);
  // A header that never completes.
  Conn header(s.port());
  header.Send("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:");
  EXPECT_TRUE(header.ClosedByPeer());
  // A body that never completes.
  Conn body(s.port());
  // fmt turns "{{" into a single "{", so 1 of the 100 declared bytes arrives and the server is
  // left waiting for 99.
  body.Send(fmt::format("POST /api/project/save HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", s.port()));
  EXPECT_TRUE(body.ClosedByPeer());
  // The server still answers.
  EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
}

TEST(ServerLimits, OversizedJsonBodyIsRefusedOnItsDeclaredLength) {
  TestServer s;
  Conn c(s.port());
  // Only the header is sent: the answer must come without the body.
  c.Send(fmt::format("POST /api/project/save HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", s.port(),
                     http::kMaxJsonBody + 1));
  HttpReply r = c.ReadReply();
  EXPECT_EQ(r.status, 413);
  // The body was never read, so the connection cannot be reused: its bytes would be taken for the
  // next request.
  EXPECT_EQ(r.header("connection"), "close");
}

TEST(ServerLimits, OversizedChunkedJsonBodyIsRefused) {
  TestServer s;
  Conn c(s.port());
  // Chunked bodies declare no total length, so the cap can be applied only by counting while the
  // data arrives.
  c.Send(fmt::format("POST /api/project/save HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n",
                     s.port()));
  const std::string piece(1 << 20, ' ');
  // A chunk is its size in hex, a line end, the data and another line end; 1 MiB gives "100000".
  // The closing zero-size chunk is never sent, so the refusal cannot depend on reaching the end.
  const std::string chunk = fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  // The server stops reading at the cap, so later writes may fail: that is fine.
  for (int i = 0; i < 17 && c.Send(chunk); ++i) {
  }
  HttpReply r = c.ReadReply();
  EXPECT_EQ(r.status, 413);
}

TEST(ServerLimits, MalformedChunkedBodiesAre400) {
  TestServer s;
  const char* bodies[] = {
      "ffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",  // the size overflows
      "zz\r\n{}\r\n0\r\n\r\n",                      // not a size
      "2\r\n{}xx0\r\n\r\n",                           // no line end after the data
  };
  for (const char* body : bodies) {
    Conn c(s.port());
    // The body goes in as an argument, so fmt leaves its "{}" alone. Each case has its own
    // connection, because after broken framing the server cannot tell where a next request would
    // begin.
    c.Send(fmt::format("POST /api/project/save HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n{}",
                       s.port(), body));
    HttpReply r = c.ReadReply();
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.header("connection"), "close") << body;
  }
  EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
}

TEST(ServerLimits, BodiesInMemoryShareOneBudget) {
  http::ServerOptions opts;
  // The sizes below are chosen around this: 40 KiB fits alone, two of them (80 KiB) do not, and 40
  // KiB plus 1000 bytes does. With a wait of 0 a body that does not fit is refused at once.
  opts.bodyMemoryBudget = 64 * 1024;
  opts.bodyBudgetWait = std::chrono::milliseconds(0);
  std::atomic<int> served{0};
  TestServer s(opts, false, [&](http::Router& r) {
    r.Handle("POST", "/api/test/echo-size", [&](Request& req) {
      ++served;
      return Response::Json({{"size", req.body().size()}});
    });
  });
  const std::string big(40 * 1024, 'x');
  auto header = [&](std::size_t length, bool expectContinue) {
    return fmt::format("POST /api/test/echo-size HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n{}\r\n",
                       s.port(), length, expectContinue ? "Expect: 100-continue\r\n" : "");
  };
  // The first request holds its share: the server says "continue" only once it has it.
  Conn holder(s.port());
  holder.Send(header(big.size(), true));
  // Waiting for the 100 fixes the order: from here on the holder has its 40 KiB reserved, though
  // it has sent no body yet.
  ASSERT_EQ(holder.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 100");

  // A second one that does not fit beside it is turned away, unread; a small one fits.
  Conn refused(s.port());
  refused.Send(header(big.size(), false) + big);
  HttpReply busy = refused.ReadReply();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json()["error"], "服务器繁忙，请稍后重试");
  EXPECT_EQ(Call(s.port(), "POST", "/api/test/echo-size", std::string(1000, 'y')).json()["size"], 1000);
  // A body larger than the whole budget can never fit.
  EXPECT_EQ(Call(s.port(), "POST", "/api/test/echo-size", std::string(65 * 1024, 'z')).status, 503);

  // Once the first is answered its share is free again.
  holder.Send(big);
  EXPECT_EQ(holder.ReadReply().json()["size"], big.size());
  EXPECT_EQ(Call(s.port(), "POST", "/api/test/echo-size", big).json()["size"], big.size());
  // The holder, the small body and the last big one. The two answered with 503 never reached the
  // handler.
  EXPECT_EQ(served.load(), 3);
}

TEST(ServerUpgrade, HandlerTakesTheConnectionOver) {
  TestServer s(http::ServerOptions{}, false, [](http::Router& r) {
    r.HandleUpgrade("GET", "/api/test/ws", [](Request& req, boost::asio::ip::tcp::socket sock) {
      // The handler owns the socket and writes the status line itself. "hi" leaves in the same
      // write as the header, so the client must keep bytes that arrive behind the blank line.
      std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\n" + req.Query("x");
      boost::system::error_code ec;
      boost::asio::write(sock, boost::asio::buffer(hello), ec);
      char byte = 0;
      boost::asio::read(sock, boost::asio::buffer(&byte, 1), ec);  // blocking mode
      boost::asio::write(sock, boost::asio::buffer(&byte, 1), ec);
    });
  });
  Conn c(s.port());
  c.Send(fmt::format("GET /api/test/ws?x=hi HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: test\r\n\r\n", s.port()));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
  EXPECT_EQ(c.ReadUntil("hi"), "hi");
  // The handler is blocked reading one byte; getting the same byte back shows that the connection
  // works both ways after the takeover.
  c.Send("!");
  EXPECT_EQ(c.ReadUntil("!"), "!");
}

TEST(ServerLimits, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer s;
  Conn c(s.port());
  // Each reply is read before the next request goes out, so this tests reuse of the connection and
  // not pipelining.
  for (int i = 0; i < 3; ++i) {
    c.Send(fmt::format("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.port()));
    EXPECT_EQ(c.ReadReply().status, 404);
  }
}

}  // namespace
}  // namespace qmt::testing
