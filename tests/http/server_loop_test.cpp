// The server's event loop under the loads that a loop of few threads must survive:
// clients that stall, handlers that block, many streams, and a stop with everything
// still connected.
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "http/push.h"
#include "http_test_util.h"

namespace qmt::testing {
namespace {

using http::Request;
using http::Response;

// Threads of this process now.
std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits (30 s at most) until `done()`; nothing announces the change.
template <class F>
bool waitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string pushRequest(unsigned short port, int i) {
  return fmt::format("GET /api/push?client_id=loop-{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", i, port);
}

// Handlers held until the test lets them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Hold() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ServerLoop, StalledHeadersAreCutAtTheLimitWhileOthersAreServed) {
  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(500);
  TestServer s(opts);
  // Far more stalled clients than the loop has threads, each with half a header.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(stalled.back()->Send("GET /api/nothing HTTP/1.1\r\nHost: 127.0."));
  }
  // While they hang, whole requests are answered.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
  // Every stalled one is cut off, without an answer.
  for (auto& c : stalled) {
    EXPECT_TRUE(c->ClosedByPeer());
    EXPECT_EQ(c->buffer(), "");
  }
}

TEST(ServerLoop, BlockedHandlersStallNeitherTheServersOwnAnswersNorOtherHandlers) {
  Gate gate;
  TestServer s(http::ServerOptions{}, false, [&](http::Router& r) {
    r.Handle("GET", "/api/test/held", [&](Request&) {
      gate.Hold();
      return Response::Json({{"held", true}});
    });
    r.Handle("GET", "/api/test/quick", [](Request&) { return Response::Json({{"quick", true}}); });
    r.HandleBody("POST", "/api/test/upload", 1 << 20, [](Request&, http::BodyReader& body) {
      std::string all;
      char buf[4096];
      for (;;) {
        auto n = body.Read(buf, sizeof buf);
        if (!n) return Response::Error(n.error());
        if (*n == 0) break;
        all.append(buf, *n);
      }
      return Response::Json({{"size", all.size()}});
    });
  });
  // More held handlers than the loop has threads and the pool keeps warm.
  constexpr int kHeld = 24;
  std::vector<std::future<int>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return Call(s.port(), "GET", "/api/test/held").status; }));
  }
  ASSERT_TRUE(gate.WaitEntered(kHeld));
  // An upload that trickles in: its handler waits on the client, off the loop.
  Conn upload(s.port());
  upload.Send(fmt::format("POST /api/test/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\n01234",
                          s.port()));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);
    HttpReply quick = Call(s.port(), "GET", "/api/test/quick");
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.json()["quick"], true);
  }
  upload.Send("56789");
  EXPECT_EQ(upload.ReadReply().json()["size"], 10);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.entered, kHeld);  // none of them was let go early
  }
  gate.Open();
  for (auto& h : held) EXPECT_EQ(h.get(), 200);
}

TEST(ServerLoop, HundredsOfPushClientsCostNoThreadEachAndAllGetEveryEvent) {
  TestServer s;
  ASSERT_EQ(Call(s.port(), "GET", "/api/nothing").status, 404);  // the loop is up
  const std::size_t before = threadCount();
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(clients.back()->Send(pushRequest(s.port(), i)));
  }
  for (auto& c : clients) ASSERT_NE(c->ReadUntil(": ok\n\n"), "");
  ASSERT_TRUE(waitFor([] { return http::PushClientCount() == kClients; }));
  // A few threads may have come (a worker, the loop's own), not one per client.
  EXPECT_LT(threadCount(), before + 16);

  for (int e = 0; e < 3; ++e) http::SendSseMessage("loop", {{"n", e}});
  for (auto& c : clients) {
    for (int e = 0; e < 3; ++e) {
      EXPECT_NE(c->ReadUntil(fmt::format("\"n\":{}}}", e)), "") << "event " << e;
    }
  }
  clients.clear();
  EXPECT_TRUE(waitFor([] { return http::PushStreamCount() == 0; }));
}

TEST(ServerLoop, StopEndsEveryKindOfConnectionPromptly) {
  Gate gate;
  auto s = std::make_unique<TestServer>(http::ServerOptions{}, false, [&](http::Router& r) {
    r.HandleBody("POST", "/api/test/upload", 1 << 20, [](Request&, http::BodyReader& body) {
      char buf[4096];
      for (;;) {
        auto n = body.Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      return Response::Json({{"ok", true}});
    });
  });
  const unsigned short port = s->port();
  Conn push(port), idle(port), halfHeader(port), halfBody(port), halfUpload(port);
  push.Send(pushRequest(port, 0));
  ASSERT_NE(push.ReadUntil(": ok\n\n"), "");
  idle.Send(fmt::format("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  ASSERT_EQ(idle.ReadReply().status, 404);  // kept alive, waiting for the next request
  halfHeader.Send("GET /api/nothing HTTP/1.1\r\n");
  halfBody.Send(fmt::format("POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{", port));
  halfUpload.Send(fmt::format("POST /api/test/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\nab", port));
  ASSERT_TRUE(waitFor([] { return http::PushClientCount() == 1; }));

  auto stopped = std::async(std::launch::async, [&] { s.reset(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (Conn* c : {&push, &idle, &halfHeader, &halfBody, &halfUpload}) EXPECT_TRUE(c->ClosedByPeer());
  EXPECT_EQ(http::PushStreamCount(), 0u);
}

}  // namespace
}  // namespace qmt::testing
