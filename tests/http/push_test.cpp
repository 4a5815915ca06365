// The push channel over real sockets: the stream's framing, fan-out to several
// clients, replacement of a client id, and attachments on stored messages.
#include "http/push.h"

#include <atomic>
#include <condition_variable>

#include "attach/attachment_store.h"
#include "core/records.h"
#include "http_test_util.h"

namespace qmt::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An open push stream with its headers and the ": ok" comment read.
struct PushClient {
  PushClient(unsigned short port, const std::string& id, const std::string& origin = "") : conn(port) {
    std::string req = fmt::format("GET /api/push?client_id={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", id, port);
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    conn.Send(req + "\r\n");
    head = conn.ReadUntil("\r\n\r\n");
    okChunk = ReadChunk();
  }
  // One chunk of the chunked stream.
  std::string ReadChunk() {
    std::string line = conn.ReadUntil("\r\n");
    if (line.empty()) return {};
    std::size_t n = std::stoul(line, nullptr, 16);
    while (conn.buffer().size() < n + 2) {
      if (!conn.ReadMore()) return {};
    }
    std::string data = conn.buffer().substr(0, n);
    conn.buffer().erase(0, n + 2);
    return data;
  }
  Conn conn;
  std::string head;
  std::string okChunk;
};

// Waits (30 s at most) until `count()` is `n`; nothing announces a change of either count.
void WaitForCount(std::size_t (*count)(), std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(count(), n);
}

void WaitForClients(std::size_t n) { WaitForCount(http::PushClientCount, n); }

json EventOf(const std::string& chunk) {
  EXPECT_TRUE(chunk.starts_with("event:message\ndata:")) << chunk;
  EXPECT_TRUE(chunk.ends_with("\n\n")) << chunk;
  return json::parse(chunk.substr(19, chunk.size() - 21), nullptr, false);
}

TEST(Push, MissingClientIdIs400) {
  TestServer s;
  HttpReply r = Call(s.port(), "GET", "/api/push");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Missing client_id");
  EXPECT_EQ(Call(s.port(), "GET", "/api/push?client_id=").status, 400);
}

TEST(Push, TwoClientsReceiveEveryEventInOrderAsSeparateBlocks) {
  TempCwd cwd;
  ASSERT_TRUE(InstallTestDatabase(Engine::kSqlite, "push"));
  TestServer s;
  const std::string origin = fmt::format("http://127.0.0.1:{}", s.port());
  PushClient a(s.port(), "client-a", origin), b(s.port(), "client-b");
  WaitForClients(2);

  EXPECT_TRUE(a.head.starts_with("HTTP/1.1 200 OK\r\n"));
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n", "Connection: keep-alive\r\n",
                        "Transfer-Encoding: chunked\r\n",
                        "Access-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE\r\n"}) {
    EXPECT_NE(a.head.find(h), std::string::npos) << h;
  }
  EXPECT_NE(a.head.find("Access-Control-Allow-Origin: " + origin + "\r\n"), std::string::npos);
  EXPECT_EQ(b.head.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(a.okChunk, ": ok\n\n");
  EXPECT_EQ(b.okChunk, ": ok\n\n");

  const int kEvents = 300;  // more than one queue holds
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      TaskMessageRecord m;
      m.TaskID = "task-1";
      m.ProjectID = "p";
      m.MsgType = "assistant";
      m.Content = fmt::format("<b>{}</b> & more", i);
      http::SendTaskMessageSse("task-1", &m);
    }
  });
  for (PushClient* c : {&a, &b}) {
    for (int i = 0; i < kEvents; ++i) {
      std::string chunk = c->ReadChunk();
      ASSERT_NE(chunk.find("\\u003cb\\u003e"), std::string::npos) << chunk;
      EXPECT_EQ(chunk.find('<'), std::string::npos);
      EXPECT_EQ(chunk.find('&'), std::string::npos);
      json e = EventOf(chunk);
      ASSERT_EQ(e["type"], "task-1");
      ASSERT_EQ(e["task-1"]["content"], fmt::format("<b>{}</b> & more", i));
      EXPECT_FALSE(e["task-1"].contains("attachments"));  // not stored (id 0)
    }
  }
  producer.join();
}

TEST(Push, StoredMessageCarriesItsAttachments) {
  TempCwd cwd;
  auto db = InstallTestDatabase(Engine::kSqlite, "push_att");
  ASSERT_TRUE(db);
  TestServer s;
  PushClient a(s.port(), "x");
  WaitForClients(1);

  TaskMessageRecord m;
  m.TaskID = "t1";
  m.ProjectID = "p1";
  m.MsgType = "user";
  m.Content = "look";
  auto stored = (*db)->InsertTaskMessage(m);
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ChatAttachment att;
    att.ID = fmt::format("00000000-0000-4000-8000-00000000000{}", i);
    att.TaskID = "t1";
    att.Filename = fmt::format("f{}.txt", i);
    att.MimeType = "text/plain";
    att.Kind = "text";
    ASSERT_TRUE((*db)->InsertChatAttachment(att));
    ids.push_back(att.ID);
  }
  ASSERT_TRUE(LinkAttachmentsToMessage(stored->ID, ids));
  // Whoever links them puts them on the record (the input loop does); the push sends
  // what the record carries.
  auto linked = AttachmentsForTask("t1");
  ASSERT_TRUE(linked);
  stored->Attachments = (*linked)[stored->ID];
  http::SendTaskMessageSse("t1", &*stored);
  http::SendTaskMessageSse("t1", nullptr);  // nothing is sent for no message
  json e = EventOf(a.ReadChunk());
  ASSERT_EQ(e["t1"]["attachments"].size(), 2u);
  EXPECT_EQ(e["t1"]["attachments"][0]["url"], "/task/attachment/" + ids[0]);
  EXPECT_EQ(e["t1"]["attachments"][1]["filename"], "f1.txt");
}

TEST(Push, ReconnectWithSameIdKeepsTheNewConnectionRegistered) {
  TestServer s;
  auto old = std::make_unique<PushClient>(s.port(), "same");
  WaitForClients(1);
  PushClient fresh(s.port(), "same");
  ASSERT_EQ(fresh.okChunk, ": ok\n\n");
  // The registration names the new connection once it has heard ": ok"; closing the
  // old one must not remove it.
  http::SendSseMessage("k", ordered_json("first"));
  old.reset();
  WaitForCount(http::PushStreamCount, 1);  // the old connection's end has been handled
  ASSERT_EQ(http::PushClientCount(), 1u);
  http::SendSseMessage("k", ordered_json("second"));
  EXPECT_EQ(EventOf(fresh.ReadChunk())["k"], "first");
  EXPECT_EQ(EventOf(fresh.ReadChunk())["k"], "second");
}

TEST(Push, AStuckClientIsDisconnectedWhileTheOthersGetEveryEventInOrder) {
  TestServer s;
  // A client that connects and then never reads: once its socket buffers and its
  // queue are full, the channel must not wait for it.
  PushClient stuck(s.port(), "stuck");
  PushClient reader(s.port(), "reader");
  WaitForClients(2);

  const int kEvents = 1000;
  const std::string filler(64 * 1024, 'x');  // 64 MiB in all: far more than a socket holds
  // The producer keeps at most kWindow events (8 MiB, under a queue's soft bound) ahead
  // of the reader, so only the client that stopped reading can count as stuck, however
  // slowly a loaded machine lets the reader run.
  constexpr int kWindow = 128;
  std::atomic<int> received{0};
  std::thread producer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < kEvents; ++i) {
      while (i - received.load() >= kWindow && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      http::SendSseMessage("k", ordered_json{{"seq", i}, {"fill", filler}});
    }
  });
  // Ends the producer's waits and joins it however the reading below ends.
  struct JoinProducer {
    std::thread& thread;
    std::atomic<int>& received;
    ~JoinProducer() {
      received = kEvents;
      thread.join();
    }
  } join{producer, received};
  for (int i = 0; i < kEvents; ++i) {
    std::string chunk = reader.ReadChunk();
    ASSERT_FALSE(chunk.empty()) << "event " << i << " did not arrive";
    ASSERT_EQ(EventOf(chunk)["k"]["seq"], i);
    received = i + 1;
  }
  // The stuck client is let go at the first event after it has been stuck for a
  // while (the reader keeps draining, so it never is).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (http::PushClientCount() != 1 && std::chrono::steady_clock::now() < deadline) {
    http::SendSseMessage("k", ordered_json("tick"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(http::PushClientCount(), 1u);
  std::string rest;
  while (!(rest = stuck.ReadChunk()).empty()) {
  }
  EXPECT_TRUE(stuck.conn.buffer().empty());
}

// A streamed answer sends the whole answer so far with each piece. A client that reads
// slowly is sent the newest state of the answer, not every state: what it receives
// stays near the answer's own size, and the final record still arrives.
TEST(Push, ASlowClientGetsNewerStatesOfAStreamedAnswerNotEveryOne) {
  TestServer s;
  PushClient slow(s.port(), "slow");
  WaitForClients(1);

  const std::size_t kAnswer = 2u << 20, kPiece = 4096;
  TaskMessageRecord partial;
  partial.TaskID = "t";
  partial.MsgType = "result";
  partial.SkipPersist = true;
  partial.AiMeta = AiMeta{};
  partial.AiMeta->Streaming = true;
  std::size_t sent = 0;
  for (std::size_t size = kPiece; size <= kAnswer; size += kPiece) {
    partial.Content.assign(size, 'a');
    http::SendTaskMessageSse("t", &partial);
    sent += size;
  }
  TaskMessageRecord final;
  final.ID = 7;
  final.TaskID = "t";
  final.MsgType = "result";
  final.Done = true;
  final.Content.assign(kAnswer, 'a');
  http::SendTaskMessageSse("t", &final);

  // Only now does the client read: everything up to the final record.
  std::size_t received = 0, events = 0;
  json last;
  for (;;) {
    std::string chunk = slow.ReadChunk();
    ASSERT_FALSE(chunk.empty()) << "the stream ended before the final record, after " << received << " bytes";
    received += chunk.size();
    ++events;
    last = EventOf(chunk)["t"];
    if (last.value("done", false)) break;
  }
  ::testing::Test::RecordProperty("bytes_received", std::to_string(received));
  ::testing::Test::RecordProperty("events_received", std::to_string(events));
  EXPECT_EQ(last["id"], 7);
  EXPECT_EQ(last["content"].get<std::string>().size(), kAnswer);
  // Every state was 512 events and 512 MiB; the client was sent a handful of them.
  EXPECT_LT(received, 16 * kAnswer) << events << " events";
  EXPECT_LT(received, sent / 16);
  EXPECT_EQ(http::PushClientCount(), 1u);
}

TEST(Push, ClientThatGoesAwayIsRemoved) {
  TestServer s;
  {
    PushClient a(s.port(), "gone");
    WaitForClients(1);
  }
  WaitForClients(0);
  http::SendSseMessage("k", ordered_json(1));  // dropped silently
}

}  // namespace
}  // namespace qmt::testing
