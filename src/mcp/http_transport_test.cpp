/*
 * Exercises the Streamable HTTP transport and its event reader, first against a reference server,
 * then against a peer scripted by the test, and last by feeding the reader raw chunks. In the
 * scripted tests answers are queued per path and taken in the order requests arrive, so the order
 * of the Enqueue calls has to match the order in which the transport sends. Messages and the
 * closing error come back through callbacks into a locked inbox, on which tests wait before they
 * look at what arrived. What the transport sent is then checked from the peer's record of
 * requests. Several tests depend on the sequence initialize, Negotiated, listening GET, Close,
 * where Close sends a DELETE as long as a session is held.
 */
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_provider.h"
#include "support/mcp_http_everything.h"

namespace qmt::mcp {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeProvider;
using testing::FakeResponse;

// Upper bound for waits that should succeed. They return as soon as their condition holds, so only
// a failing test takes this long.
constexpr auto kPatience = std::chrono::seconds(30);
const char* const kMcpPath = "/mcp";

Clock::time_point Later() { return Clock::now() + kPatience; }

json Request(const json& id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
json Notification(const std::string& method) { return {{"jsonrpc", "2.0"}, {"method", method}}; }
json Answer(const json& id, json result = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}
// The empty capabilities are spelled json::object() because a bare {} would turn into JSON null.
json Initialize(int id = 1) {
  return Request(id, "initialize",
                 {{"protocolVersion", "2025-06-18"},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "quillmate-test"}, {"version", "1"}}}});
}

// One SSE event as a server writes it.
std::string Event(const json& message, const std::string& id = "", const std::string& extra = "") {
  // `extra` goes out first and unchanged, so it must bring its own line end, as "retry: 20\n"
  // does. dump() without an indent escapes line breaks inside strings, so the message fits on a
  // single "data:" line.
  std::string out = extra;
  if (!id.empty()) out += "id: " + id + "\n";
  return out + "data: " + message.dump() + "\n\n";
}

// Takes the answer by value, so a freshly built one can be wrapped in place and a shared one stays
// as it was.
FakeResponse WithSession(FakeResponse r, const std::string& session = "sess-1") {
  r.headers.emplace_back("Mcp-Session-Id", session);
  return r;
}
FakeResponse Accepted() { return testing::fake::RawAnswer(202, ""); }

// What a transport handed to its client, as it arrived.
class Inbox {
 public:
  // The handlers keep a plain pointer to this inbox, so it must outlive the transport. Tests
  // declare the inbox before the transport, which makes it the later one to be destroyed.
  Transport::Handlers Handlers() {
    Transport::Handlers h;
    h.onMessage = [this](json m) {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
      cv_.notify_all();
    };
    h.onClosed = [this](Error e) {
      std::lock_guard lock(mu_);
      closed_.push_back(std::move(e));
      cv_.notify_all();
    };
    return h;
  }
  // Waits until at least n messages came; false after the patience ran out.
  bool WaitForMessages(size_t n) {
    // Counts from the start of the inbox, not from this call: after an initialize answer and a
    // batch of two, the number to wait for is 3.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return messages_.size() >= n; });
  }
  // Waits for a message the predicate accepts.
  bool WaitFor(const std::function<bool(const json&)>& match) {
    // The whole list is searched at each wakeup, so a message that came before the call matches at
    // once. The predicate runs with mu_ held and must not call back into the inbox.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return std::any_of(messages_.begin(), messages_.end(), match); });
  }
  bool WaitForClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return !closed_.empty(); });
  }
  // Returns a copy, so a test can walk it while further messages are still being added.
  std::vector<json> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<Error> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> messages_;
  std::vector<Error> closed_;
};

// The answer (result or error) to request `id` among the messages, or null.
json AnswerTo(const std::vector<json>& messages, const json& id) {
  for (const auto& m : messages) {
    // A request from the server may use the same id as one of ours; the "method" check tells the
    // two apart. is_object() comes first because value() throws on anything but an object.
    if (m.is_object() && !m.contains("method") && m.value("id", json()) == id) return m;
  }
  return nullptr;
}

// A failed Start is recorded but the transport is returned all the same, so callers get a pointer
// they can use without a null check.
std::unique_ptr<Transport> Open(const std::string& url, Inbox& inbox, HttpHeaders headers = {},
                                std::size_t maxMessageBytes = kDefaultMaxMessageBytes,
                                ReconnectPolicy policy = {}) {
  HttpTransportOptions options;
  options.url = url;
  options.headers = std::move(headers);
  options.maxMessageBytes = maxMessageBytes;
  auto transport = MakeHttpTransport(std::move(options), policy);
  auto started = transport->Start(inbox.Handlers(), nullptr);
  EXPECT_TRUE(started) << started.error().message();
  return transport;
}

std::unique_ptr<FakeProvider> StartPeer() {
  auto peer = FakeProvider::Start();
  if (!peer) {
    // ASSERT macros return void and cannot be used in a function with a result, so the failure is
    // recorded here and the null pointer stops the caller at its own ASSERT_TRUE(peer).
    ADD_FAILURE() << peer.error().message();
    return nullptr;
  }
  return std::move(*peer);
}

// ---- The reference server ----

TEST(McpHttpTransport, HandshakeToolsAndProgressWithTheReferenceServer) {
  auto server = testing::McpHttpEverything::Start();
  ASSERT_TRUE(server) << server.error().message();
  Inbox inbox;
  auto transport = Open((*server)->Url(), inbox);

  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  ASSERT_TRUE(inbox.WaitFor([](const json& m) { return m.value("id", json()) == 1; }));
  json init = AnswerTo(inbox.Messages(), 1);
  ASSERT_TRUE(init.contains("result")) << init.dump();
  const std::string version = init["result"].value("protocolVersion", "");
  // Either revision is accepted because the server chooses; whatever it chose is handed to
  // Negotiated below.
  EXPECT_TRUE(version == "2025-06-18" || version == "2025-03-26") << version;

  // Without the session id of the initialize answer the server refuses every request.
  auto initialized = transport->Send(Notification("notifications/initialized"), Later(), nullptr);
  ASSERT_TRUE(initialized) << initialized.error().message();
  transport->Negotiated(version);

  ASSERT_TRUE(transport->Send(Request(2, "tools/list"), Later(), nullptr));
  ASSERT_TRUE(inbox.WaitFor([](const json& m) { return m.value("id", json()) == 2; }));
  json tools = AnswerTo(inbox.Messages(), 2);
  ASSERT_TRUE(tools.contains("result")) << tools.dump();
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t.value("name", ""));
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "trigger-long-running-operation"), names.end());

  ASSERT_TRUE(transport->Send(Request(3, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "héllo"}}}}),
                              Later(), nullptr));
  ASSERT_TRUE(inbox.WaitFor([](const json& m) { return m.value("id", json()) == 3; }));
  json echo = AnswerTo(inbox.Messages(), 3);
  ASSERT_TRUE(echo.contains("result")) << echo.dump();
  EXPECT_EQ(echo["result"]["content"][0]["text"], "Echo: héllo");

  // Progress comes on the answer's own event stream, before the answer.
  json call = Request(4, "tools/call",
                      {{"name", "trigger-long-running-operation"},
                       {"arguments", {{"duration", 0.3}, {"steps", 3}}},
                       {"_meta", {{"progressToken", "p-4"}}}});
  // Three steps are asked for, so the progress values expected below are 1, 2 and 3.
  auto sent = transport->Send(call, Later(), nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(inbox.WaitFor([](const json& m) { return m.value("id", json()) == 4; }));
  std::vector<double> progress;
  // Stops at the answer, so a progress message that arrived after it is not collected and the
  // comparison below fails. That makes this a check of order as well as of content.
  for (const auto& m : inbox.Messages()) {
    if (m.value("method", "") == "notifications/progress" && m["params"]["progressToken"] == "p-4") {
      progress.push_back(m["params"]["progress"].get<double>());
    }
    if (m.value("id", json()) == 4) break;
  }
  EXPECT_EQ(progress, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(AnswerTo(inbox.Messages(), 4).contains("result"));

  transport->Close();
  // A closed transport refuses further messages with kCancelled, and a close the client asked for
  // itself is not reported through onClosed.
  auto after = transport->Send(Request(5, "ping"), Later(), nullptr);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrorCode::kCancelled));
  EXPECT_TRUE(inbox.Closed().empty());
}

TEST(McpHttpTransport, ListeningStreamCarriesTheReferenceServersOwnMessages) {
  auto server = testing::McpHttpEverything::Start();
  ASSERT_TRUE(server) << server.error().message();
  Inbox inbox;
  auto transport = Open((*server)->Url(), inbox);
  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  ASSERT_TRUE(inbox.WaitForMessages(1));
  ASSERT_TRUE(transport->Send(Notification("notifications/initialized"), Later(), nullptr));
  // Negotiated comes before the tool call because it is what makes the transport open the GET
  // stream this test listens on.
  transport->Negotiated(AnswerTo(inbox.Messages(), 1)["result"].value("protocolVersion", ""));

  // Simulated logging goes to the session, not to a request: only the GET stream
  // carries it (one message at once, then one every few seconds).
  ASSERT_TRUE(transport->Send(Request(2, "tools/call", {{"name", "toggle-simulated-logging"}, {"arguments", json::object()}}),
                              Later(), nullptr));
  EXPECT_TRUE(inbox.WaitFor([](const json& m) { return m.value("method", "") == "notifications/message"; }));
  transport->Close();
  EXPECT_TRUE(inbox.Closed().empty());
}

// ---- A peer of the test's own ----

TEST(McpHttpTransport, JsonAnswersCarryTheSessionAndTheNegotiatedVersion) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  peer->Enqueue(kMcpPath, WithSession(testing::fake::JsonAnswer(Answer(1, {{"protocolVersion", "2025-06-18"}}))));
  peer->Enqueue(kMcpPath, Accepted());                                   // initialized
  peer->Enqueue(kMcpPath, testing::fake::RawAnswer(405, ""));            // GET: no stream offered
  peer->Enqueue(kMcpPath, testing::fake::JsonAnswer(json::array({Answer(2), Answer(3)})));  // a batch
  peer->Enqueue(kMcpPath, testing::fake::RawAnswer(405, ""));            // DELETE not allowed

  Inbox inbox;
  // The caller's Accept is there to lose: the requests checked below carry the transport's own
  // value, while Authorization passes through unchanged.
  auto transport = Open(peer->URL(kMcpPath), inbox,
                        {{"Authorization", "Bearer sk-secret-value-123"}, {"Accept", "text/html"}});
  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  ASSERT_TRUE(transport->Send(Notification("notifications/initialized"), Later(), nullptr));
  transport->Negotiated("2025-06-18");
  // The GET is not tied to a Send, so the test waits until the peer has it. Otherwise the batch
  // POST could arrive first and take the 405 queued for the GET.
  ASSERT_TRUE(peer->WaitForRequests(3, kPatience));
  ASSERT_TRUE(transport->Send(json::array({Request(2, "tools/list"), Request(3, "ping")}), Later(), nullptr));
  // One initialize answer plus the two members of the batch: an array is delivered as separate
  // messages, in its own order.
  ASSERT_TRUE(inbox.WaitForMessages(3));
  transport->Close();

  auto messages = inbox.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["id"], 2);
  EXPECT_EQ(messages[2]["id"], 3);
  EXPECT_TRUE(inbox.Closed().empty()) << "405 on GET and DELETE is no failure";

  // Read straight after Close without waiting, so this also relies on the DELETE having reached
  // the peer by the time Close returns.
  auto requests = peer->Requests();
  ASSERT_EQ(requests.size(), 5u);
  struct Expected {
    std::string method, accept, session, version;
  };
  // The session and version columns show when each header starts. The first POST has neither, the
  // notification has the session only because Negotiated has not been called yet, and everything
  // from the GET on has both.
  const std::vector<Expected> expected = {
      {"POST", "application/json, text/event-stream", "", ""},
      {"POST", "application/json, text/event-stream", "sess-1", ""},
      {"GET", "text/event-stream", "sess-1", "2025-06-18"},
      {"POST", "application/json, text/event-stream", "sess-1", "2025-06-18"},
      {"DELETE", "text/event-stream", "sess-1", "2025-06-18"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].Header("accept"), expected[i].accept);
    EXPECT_EQ(requests[i].Header("mcp-session-id"), expected[i].session);
    EXPECT_EQ(requests[i].Header("mcp-protocol-version"), expected[i].version);
    EXPECT_EQ(requests[i].Header("authorization"), "Bearer sk-secret-value-123");
  }
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Json()["method"], "initialize");
}

TEST(McpHttpTransport, NotificationsAndAnswersWaitForNoAnswer) {
  // 202 is the answer; a server that opens a stream instead and keeps it open does not
  // hold the sender (what its stream brings at once still arrives).
  FakeResponse open = testing::fake::RawStream({Event(Notification("notifications/message")), ": still here\n\n"});
  // Holds back the second chunk far longer than the 30 s deadline of Later(), so a Send that
  // waited for the stream to end would fail with a timeout.
  open.chunkDelay = std::chrono::minutes(10);
  struct Case {
    std::string name;
    FakeResponse answer;
    size_t messages;
  };
  const std::vector<Case> cases = {
      {"accepted", Accepted(), 0},
      {"stream left open", open, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer();
    ASSERT_TRUE(peer);
    // Queued twice because the loop below sends two messages, a notification and an answer to a
    // server's request.
    peer->Enqueue(kMcpPath, c.answer);
    peer->Enqueue(kMcpPath, c.answer);
    Inbox inbox;
    auto transport = Open(peer->URL(kMcpPath), inbox);
    for (const json& m : {Notification("notifications/cancelled"), Answer("s-1", {{"action", "decline"}})}) {
      auto status = transport->Send(m, Later(), nullptr);
      EXPECT_TRUE(status) << status.error().message();
    }
    if (c.messages) {
      ASSERT_TRUE(inbox.WaitForMessages(2 * c.messages));
    }
    transport->Close();
    // Two sends bring 2 * 0 = 0 messages with plain 202 answers and 2 * 1 = 2 with streams left
    // open.
    EXPECT_EQ(inbox.Messages().size(), 2 * c.messages);
  }
}

TEST(McpHttpTransport, DroppedAnswerStreamIsResumedFromTheLastEventAfterTheAskedDelay) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  const json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                         {"params", {{"progressToken", "t"}, {"progress", 1}}}};
  const json serverRequest = Request("s-1", "elicitation/create", {{"message", "name?"}});
  // Four answers for four requests: the initialize, the tool call, and two GETs that try to
  // resume.
  peer->Enqueue(kMcpPath, WithSession(testing::fake::JsonAnswer(Answer(1))));
  // The answer stream: a priming event with the delay, two messages, then cut off
  // before the answer (with half an event in flight that must not count).
  peer->Enqueue(kMcpPath, testing::fake::RawStream({"id: e0\nretry: 300\ndata:\n\n", Event(progress, "e1"),
                                                    Event(serverRequest, "e2"), "id: e3\ndata: {\"jsonr"},
                                                   /*cutOff=*/true));
  // The first try to resume fails; the second replays what came after e2.
  peer->Enqueue(kMcpPath, testing::fake::RawAnswer(503, ""));
  // e3 is sent again in full. Had the half event before the cut been counted, the transport would
  // have asked for what follows e3 and this message would be lost.
  peer->Enqueue(kMcpPath, testing::fake::RawStream({Event(progress, "e3"), Event(Answer(7, {{"ok", true}}), "e4")}));

  Inbox inbox;
  auto transport = Open(peer->URL(kMcpPath), inbox);
  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  // The clock runs around Send alone, because Send for a request returns only after the answer
  // came or failed, so both reconnection waits fall inside it.
  const auto sent = Clock::now();
  auto status = transport->Send(Request(7, "tools/call", {{"name", "slow"}}), Later(), nullptr);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status) << status.error().message();
  // The five are the initialize answer, progress, the server's request, progress again and the
  // tool answer. The priming event has empty data and adds no message, though its id and delay
  // count.
  ASSERT_TRUE(inbox.WaitForMessages(5));

  auto messages = inbox.Messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], progress);
  EXPECT_EQ(messages[2], serverRequest);
  // The same body arrived as e1 and as e3, and both copies are delivered: events are told apart by
  // id, not by content.
  EXPECT_EQ(messages[3], progress);
  EXPECT_EQ(messages[4], Answer(7, {{"ok", true}}));

  auto requests = peer->Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Both GETs name e2, so the failed try in between did not lose the place in the stream.
  for (size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("last-event-id"), "e2");
    EXPECT_EQ(requests[i].Header("mcp-session-id"), "sess-1");
    EXPECT_EQ(requests[i].Header("accept"), "text/event-stream");
  }
  // Two waits of the server's 300 ms at least, before each try.
  EXPECT_GE(took, milliseconds(600));
  transport->Close();
}

TEST(McpHttpTransport, BadAnswersAreErrorsOfTheirKindAndNeverShowTheHeaders) {
  const std::string secret = "Bearer sk-secret-value-123";
  // Twice the 2048 bytes that Open is given below, so a body or event holding it is over the
  // limit.
  const std::string huge(4096, 'x');
  struct Case {
    std::string name;
    FakeResponse answer;
    ErrorCode code;
  };
  // kInvalid marks content that cannot be parsed or framed or is too large; kOther marks an
  // exchange that failed although its content was readable. The stream without event ids is an
  // error at once, since there is no id to resume from. The line that never ends sends 6 + 8192
  // bytes without a line break, so the limit has to apply to unfinished lines too.
  const std::vector<Case> cases = {
      {"body that is no JSON", testing::fake::RawAnswer(200, "<html>oops</html>"), ErrorCode::kInvalid},
      {"JSON that is no message", testing::fake::RawAnswer(200, "42"), ErrorCode::kInvalid},
      {"event that is no JSON", testing::fake::RawStream({"data: not json\n\n"}), ErrorCode::kInvalid},
      {"body over the limit", testing::fake::JsonAnswer(Answer(2, {{"text", huge}})), ErrorCode::kInvalid},
      {"event over the limit", testing::fake::RawStream({Event(Answer(2, {{"text", huge}}))}), ErrorCode::kInvalid},
      {"line over the limit, never ended", testing::fake::RawStream({"data: " + huge + huge, huge}, true),
       ErrorCode::kInvalid},
      {"stream that ends before the answer without event ids",
       testing::fake::RawStream({Event(Notification("notifications/message"))}), ErrorCode::kOther},
      {"server error echoing the credential",
       testing::fake::JsonAnswer({{"jsonrpc", "2.0"}, {"error", {{"code", -32000}, {"message", "bad key " + secret}}}},
                                 401),
       ErrorCode::kOther},
      {"session id that cannot be a header", WithSession(testing::fake::JsonAnswer(Answer(2)), "a b"),
       ErrorCode::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer();
    ASSERT_TRUE(peer);
    peer->Enqueue(kMcpPath, c.answer);
    Inbox inbox;
    auto transport = Open(peer->URL(kMcpPath), inbox, {{"Authorization", secret}}, 2048);
    // An initialize takes the session id, so the one case of a bad id shows.
    json message = c.name.starts_with("session") ? Initialize(2) : Request(2, "tools/call");
    auto status = transport->Send(message, Later(), nullptr);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), c.code) << status.error().message();
    // Searches for the credential without its "Bearer " prefix, so text that drops or changes the
    // prefix is caught as well.
    EXPECT_EQ(status.error().message().find("sk-secret-value-123"), std::string::npos) << status.error().message();
    transport->Close();
  }
}

TEST(McpHttpTransport, EndedSessionIsRecognisedByItsCodeAndForgotten) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  peer->Enqueue(kMcpPath, WithSession(testing::fake::JsonAnswer(Answer(1))));
  peer->Enqueue(kMcpPath, testing::fake::RawAnswer(404, ""));  // the session is gone
  peer->Enqueue(kMcpPath, testing::fake::RawAnswer(404, ""));  // no session sent: a plain 404

  Inbox inbox;
  auto transport = Open(peer->URL(kMcpPath), inbox);
  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  auto ended = transport->Send(Request(2, "tools/list"), Later(), nullptr);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), ErrorCode::kUnavailable) << ended.error().message();
  // The same status now means something else. The first 404 made the transport drop the session
  // id, so this request carries none and its 404 says nothing about a session.
  auto plain = transport->Send(Request(3, "tools/list"), Later(), nullptr);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().code(), ErrorCode::kUnavailable) << plain.error().message();

  auto requests = peer->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("mcp-session-id"), "sess-1");
  EXPECT_FALSE(requests[2].HasHeader("mcp-session-id"));
  transport->Close();
  EXPECT_EQ(peer->RequestCount(), 3u) << "no session left to delete";
}

TEST(McpHttpTransport, ServerThatNeverAnswersIsLeftAtTheDeadlineTheTokenOrClose) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  peer->SetDefault(kMcpPath, testing::fake::Hold());
  Inbox inbox;
  auto transport = Open(peer->URL(kMcpPath), inbox);

  auto late = transport->Send(Request(1, "ping"), Clock::now() + milliseconds(300), nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::kTimeout) << late.error().message();

  // The token and Close each end a request that waits: fired once the peer holds it.
  struct Ender {
    std::string name;
    std::function<void(CancelToken&, Transport&)> end;
  };
  // "close" has to stay last: both cases share one transport, and after Close a Send is refused,
  // so the peer would not see the request the ender thread waits for.
  const std::vector<Ender> enders = {
      {"token", [](CancelToken& token, Transport&) { token.Cancel(); }},
      {"close", [](CancelToken&, Transport& t) { t.Close(); }},
  };
  for (const auto& e : enders) {
    SCOPED_TRACE(e.name);
    auto token = CancelToken::Create();
    // Taken before the thread starts and before Send, so before + 1 stands for the request of this
    // round even though earlier rounds left theirs in the count.
    const size_t before = peer->RequestCount();
    std::thread ender([&] {
      if (peer->WaitForRequests(before + 1, kPatience)) e.end(*token, *transport);
    });
    // Five minutes is well beyond the patience of the ender thread, so the deadline cannot be what
    // ends this request.
    auto status = transport->Send(Request(2, "ping"), Clock::now() + std::chrono::minutes(5), token.get());
    // Joined before the first ASSERT, which may return from the test; destroying a thread that is
    // still joinable would terminate the program.
    ender.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), ErrorCode::kCancelled) << status.error().message();
  }
}

TEST(McpHttpTransport, ListeningStreamIsResumedInOrderAndEndedByClose) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  const json ping = Request("s-1", "ping");
  const json changed = Notification("notifications/tools/list_changed");
  peer->Enqueue(kMcpPath, WithSession(testing::fake::JsonAnswer(Answer(1))));
  // A cut stream and, after it, one that ends cleanly are both reopened. The 20 ms delay arrives
  // only here and outlives the connection, which keeps the later wait short too.
  peer->Enqueue(kMcpPath, testing::fake::RawStream({": keep-alive\n\n", Event(ping, "g1", "retry: 20\n")}, true));
  peer->Enqueue(kMcpPath, testing::fake::RawStream({Event(changed, "g2")}));  // ends cleanly
  peer->Enqueue(kMcpPath, testing::fake::Hold());                             // stays open
  peer->Enqueue(kMcpPath, Accepted());                                        // DELETE

  Inbox inbox;
  auto transport = Open(peer->URL(kMcpPath), inbox);
  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  transport->Negotiated("2025-03-26");
  ASSERT_TRUE(inbox.WaitForMessages(3));
  // The initialize and three GETs. Without this wait Close could come between two streams, and its
  // DELETE would then take the held answer meant for the third GET.
  ASSERT_TRUE(peer->WaitForRequests(4, kPatience));
  transport->Close();  // ends the held stream at once, then deletes the session

  auto messages = inbox.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], ping);
  EXPECT_EQ(messages[2], changed);
  EXPECT_TRUE(inbox.Closed().empty());

  auto requests = peer->Requests();
  ASSERT_EQ(requests.size(), 5u);
  // No event has been seen before the first GET, so there is no id to send; each later GET names
  // the last event of the stream before it.
  EXPECT_FALSE(requests[1].HasHeader("last-event-id"));
  EXPECT_EQ(requests[2].Header("last-event-id"), "g1");
  EXPECT_EQ(requests[3].Header("last-event-id"), "g2");
  for (size_t i : {1u, 2u, 3u}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("mcp-protocol-version"), "2025-03-26");
  }
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].Header("mcp-session-id"), "sess-1");
}

TEST(McpHttpTransport, ListeningStreamThatIsLostIsReportedOnceWithItsKind) {
  struct Case {
    std::string name;
    FakeResponse get;  // the answer to every GET
    ErrorCode code;
    size_t requests;  // initialize, the GETs, a DELETE while the session lasts
  };
  // The first GET counts as one of the three tries, so a server that keeps failing sees 1 + 3 + 1
  // = 5 requests. A 404 ends the session, which leaves nothing to retry or delete: 1 + 1 = 2. Bad
  // content is not retried, but the session still stands and is deleted: 1 + 1 + 1 = 3.
  const std::vector<Case> cases = {
      {"server error on every try", testing::fake::RawAnswer(500, ""), ErrorCode::kOther, 1 + 3 + 1},
      {"session ended", testing::fake::RawAnswer(404, ""), ErrorCode::kUnavailable, 1 + 1},
      {"event that is no JSON", testing::fake::RawStream({"data: nope\n\n"}), ErrorCode::kInvalid, 1 + 1 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer();
    ASSERT_TRUE(peer);
    peer->Enqueue(kMcpPath, WithSession(testing::fake::JsonAnswer(Answer(1))));
    // The default also answers the DELETE, so in two cases the DELETE itself gets a 500 or a
    // broken stream. Since one closing error is expected in total, that failure must not be
    // reported as well.
    peer->SetDefault(kMcpPath, c.get);
    Inbox inbox;
    // Short waits, 10 ms doubled up to 40 ms, keep the case that uses up its tries quick.
    auto transport = Open(peer->URL(kMcpPath), inbox, {}, kDefaultMaxMessageBytes,
                          ReconnectPolicy{milliseconds(10), milliseconds(40), 3});
    ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
    transport->Negotiated("2025-06-18");
    ASSERT_TRUE(inbox.WaitForClosed());
    transport->Close();
    auto closed = inbox.Closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].code(), c.code) << closed[0].message();
    EXPECT_EQ(peer->RequestCount(), c.requests);
  }
}

TEST(McpHttpTransport, ClientMayCloseFromInsideItsCallback) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  peer->Enqueue(kMcpPath, WithSession(testing::fake::JsonAnswer(Answer(1))));
  peer->Enqueue(kMcpPath, Accepted());  // DELETE
  std::unique_ptr<Transport> transport = MakeHttpTransport({.url = peer->URL(kMcpPath)});
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  Transport::Handlers handlers;
  handlers.onMessage = [&](json) {
    // Close runs before the flag is set, so `closed` being true proves that Close returned inside
    // the callback instead of waiting for the thread it was called on.
    transport->Close();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  };
  ASSERT_TRUE(transport->Start(handlers, nullptr));
  // Send still succeeds although the callback closes the transport while taking this very answer.
  ASSERT_TRUE(transport->Send(Initialize(1), Later(), nullptr));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return closed; }));
  }
  transport.reset();  // the callback's thread may still be on its way out
  // Waits for the DELETE rather than reading the record at once, as the test makes no assumption
  // that a Close from inside the callback has already sent it.
  ASSERT_TRUE(peer->WaitForRequests(2, kPatience));
  EXPECT_EQ(peer->Requests()[1].method, "DELETE");
}

// ---- Event framing ----

TEST(SseReader, FramesEventsTheWayBrowsersDo) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> data;  // the data of each event, in order
    // The committed id once all chunks are fed, which may differ from the id of the last event
    // delivered.
    std::string lastId;
    std::optional<milliseconds> retry;
  };
  // In "data lines joined", "data: a" loses one space, "data:b" has none to lose and a bare "data"
  // adds an empty line, giving "a\nb\n". In the split CRLF case the first "\r" ends the data line,
  // the "\n" opening the next chunk belongs to it, and the following "\r" is the blank line that
  // ends the event. An "id" without a value sets the id to empty, and an event without data is not
  // delivered though its id and delay are kept.
  const std::vector<Case> cases = {
      {"one event", {"data: {}\n\n"}, {"{}"}, "", {}},
      {"data lines joined", {"data: a\ndata:b\ndata\n\n"}, {"a\nb\n"}, "", {}},
      {"CRLF and lone CR line ends", {"data: a\r\n\r\ndata: b\r\rdata: c\n\n"}, {"a", "b", "c"}, "", {}},
      {"CRLF split between chunks", {"data: a\r", "\n\r", "\n"}, {"a"}, "", {}},
      {"split anywhere", {"da", "ta: x", "y\n", "\n"}, {"xy"}, "", {}},
      {"comments and unknown fields ignored", {": hi\nfoo: bar\ndata: z\n\n"}, {"z"}, "", {}},
      {"id kept, empty id clears", {"id: 7\ndata: a\n\nid\ndata: b\n\n"}, {"a", "b"}, "", {}},
      {"id of an event without data still counts", {"id: 9\nretry: 1500\n\n"}, {}, "9", milliseconds(1500)},
      {"id of an unfinished event does not", {"id: 1\ndata: a\n\nid: 2\ndata: b\n"}, {"a"}, "1", {}},
      {"retry that is no number ignored", {"retry: 1s\ndata: a\n\n"}, {"a"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reader serves all chunks of a case, since half lines and a trailing "\r" must carry over
    // from one Feed to the next. The 1024 bytes are more than any case here needs.
    SseReader reader(1024);
    std::vector<std::string> data;
    for (const auto& chunk : c.chunks) {
      auto r = reader.Feed(chunk, [&](SseEvent e) {
        data.push_back(e.data);
        return true;
      });
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(reader.lastEventId(), c.lastId);
    EXPECT_EQ(reader.retry(), c.retry);
  }
}

}  // namespace
}  // namespace qmt::mcp
