#include "http/push.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/console.h"
#include "core/records.h"
#include "http/push_queue.h"
#include "http/router.h"

namespace qmt::http {
namespace {

struct Registry {
  // Held during registration, removal and every whole send, so events reach each
  // client in the order of the sends. Nothing under it waits: a send only queues.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<EventQueue>> clients;  // guarded by mu
  std::size_t streams = 0;  // open streams, replaced ones included; guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

// Runs on the server's loop and returns at once: the client's queue is registered and
// the stream takes events from it whenever it has written the last ones.
void onSSE(Request& req, const std::shared_ptr<Stream>& stream) {
  std::string clientId = req.Query("client_id");
  if (clientId.empty()) {
    stream->Begin(400, {{"Content-Type", "text/plain; charset=utf-8"}});
    stream->Write("Missing client_id");
    stream->End();
    return;
  }
  // sseCross: the cross-origin headers of the stream.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/event-stream"},
      {"Cache-Control", "no-cache"},
      {"Connection", "keep-alive"},
      {"Transfer-Encoding", "chunked"},
  };
  if (std::string origin = req.Header("Origin"); !origin.empty()) {
    headers.emplace_back("Access-Control-Allow-Origin", origin);
  }
  headers.emplace_back("Access-Control-Allow-Headers",
                       "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
                       "Cache-Control, X-Requested-With");
  headers.emplace_back("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  stream->Begin(200, headers);

  std::weak_ptr<Stream> weak = stream;
  auto queue = std::make_shared<EventQueue>(QueueBounds{}, [weak] {
    if (auto s = weak.lock()) s->Wake();
  });
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    reg.clients[clientId] = queue;  // replaces an earlier connection under this id
    ++reg.streams;
  }
  // Registered before the client hears ": ok": every event sent once it knows it is
  // connected reaches it (it waits in the queue until the comment has gone out).
  stream->Write(": ok\n\n");
  // At most this many events go out in one write, so one client's backlog does not
  // hold the loop thread for long.
  constexpr std::size_t kBatch = 64;
  stream->Pull(
      [queue](std::vector<Stream::Piece>& out) {
        while (out.size() < kBatch) {
          auto block = queue->Pop();
          if (!block) break;
          out.push_back(std::move(block));
        }
        // Closed by a send that found the queue full: this client stopped reading.
        return !queue->closed();
      },
      [clientId, queue] {
        Registry& reg = registry();
        {
          std::lock_guard lock(reg.mu);
          auto it = reg.clients.find(clientId);
          if (it != reg.clients.end() && it->second == queue) reg.clients.erase(it);
          --reg.streams;
        }
        queue->Close();
      });
}

}  // namespace

void SendSseMessage(const std::string& kind, nlohmann::ordered_json payload, const std::string& replaceKey) {
  // Serialised once for all clients, straight into the event's block. A command's
  // transcript can be megabytes, so the event is let go as soon as it is written.
  constexpr std::string_view kHead = "event:message\ndata:";
  std::string text(kHead);
  {
    nlohmann::ordered_json event;
    event["type"] = kind;
    event[kind] = std::move(payload);
    AppendJson(text, event);
  }
  text.append("\n\n");
  auto block = std::make_shared<const std::string>(std::move(text));
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (auto it = reg.clients.begin(); it != reg.clients.end();) {
    if (it->second->Push(block, replaceKey) != EventQueue::Offer::kFull) {
      ++it;
      continue;
    }
    // A client that stopped reading is disconnected rather than waited for: the others
    // go on at once, and its page reconnects and reloads, so nothing is lost for the
    // user. (Its stream ends once it wakes.)
    ColorPrintf(Color::kRed, "推送客户端 {} 未读取，已断开连接\n", it->first);
    it->second->Close();
    it = reg.clients.erase(it);
  }
}

void SendTaskMessageSse(const std::string& taskId, const TaskMessageRecord* message) {
  if (!message) return;
  nlohmann::ordered_json out = ToJson(*message);
  // The record carries the attachments linked to it (set where they were linked), so
  // nothing is looked up per event.
  if (message->ID != 0 && !message->Attachments.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& a : message->Attachments) list.push_back(ToJson(a));
    out["attachments"] = std::move(list);
  }
  // One input streams at a time in a task, so the task names its streaming message.
  const bool streaming = message->ID == 0 && message->AiMeta && message->AiMeta->Streaming;
  SendSseMessage(taskId, std::move(out), streaming ? "stream:" + taskId : std::string());
}

std::size_t PushClientCount() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.clients.size();
}

std::size_t PushStreamCount() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.streams;
}

void RegisterPushRoutes(Router& r) { r.HandleStream("GET", "/api/push", onSSE); }

}  // namespace qmt::http
