#pragma once
// The push channel: every connected page (GET /api/push?client_id=...) receives every
// event as a Server-Sent Event. No replay: a client sees only events sent while it is
// connected.
#include <nlohmann/json.hpp>

#include <string>

namespace qmt {
struct TaskMessageRecord;
}

namespace qmt::http {

class Router;

// Delivers {"type": kind, kind: payload} to every connected client, in call order.
// Never waits for a client: one whose queue is full (it stopped reading) is
// disconnected, with a red console line. Safe from any thread. With a `replaceKey`,
// the event takes the place of an earlier event of that key that a client has not
// been sent yet (a newer state of the same streaming message).
void SendSseMessage(const std::string& kind, nlohmann::ordered_json payload, const std::string& replaceKey = {});

// Delivers one task message (the bots' message handler). Nothing for a null message.
// A streaming state of an answer (not stored, AiMeta streaming) replaces the task's
// earlier streaming state still waiting for a client.
// A stored message (id not 0) carries the attachments of its record (`Attachments`,
// filled where they were linked) under "attachments"; nothing is queried here.
void SendTaskMessageSse(const std::string& taskId, const TaskMessageRecord* message);

// Number of registered clients (tests and benchmarks wait for their clients with it).
std::size_t PushClientCount();
// Number of open push streams, connections replaced under their id included (tests
// wait with it for a connection's end to have been handled).
std::size_t PushStreamCount();

// Registers GET /api/push.
void RegisterPushRoutes(Router& r);

}  // namespace qmt::http
