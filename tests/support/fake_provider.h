#pragma once
// FakeProvider: a real OpenAI-compatible model service for tests. It is an HTTP/1.1
// server (Boost.Beast) on a free loopback port, one thread per connection, that
// answers each request with the next scripted answer for its path and records every
// request it receives (method, target, headers, body) so tests can assert on the exact
// bytes the program sent.
//
// Scripting: answers are queued per path ("/v1/chat/completions", "/v1/models", or any
// path such as "/files/a.png"). A request takes the first queued answer of its path;
// when the queue is empty the path's default answer (SetDefault) is used; with neither,
// the server answers 404 with an OpenAI-style error body. Builders below make every
// answer form the program reads: chat answers with and without tool calls, streamed
// Server-Sent Events, speech audio, image answers, model lists, HTTP errors, bodies
// that do not decode, slow and never-ending answers.
//
// Example:
//   using namespace qmt::testing;
//   auto started = FakeProvider::Start();
//   ASSERT_TRUE(started) << started.error().message();
//   FakeProvider& server = **started;
//   server.OnChat(fake::ToolCallAnswer({{"call_1", "run_command", R"({"command":"ls"})"}}));
//   server.OnChat(fake::ChatAnswer("done"));
//   provider.baseUrl = server.BaseURL();                 // "http://127.0.0.1:PORT/v1"
//   ... run the code under test ...
//   auto reqs = server.Requests();
//   EXPECT_EQ(reqs[0].Json()["tools"].size(), 3);
//   EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-test");
//
//   server.OnChat(fake::StreamAnswer({fake::Delta("Hel"), fake::Delta("lo"), fake::Finish()}));
//   server.OnChat(fake::Hold());      // answers only when the server stops: cancellation tests
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmt::testing {

// One request as the fake provider received it.
struct RecordedRequest {
  std::string method;  // "POST", "GET"
  std::string target;  // path with query, e.g. "/v1/models?x=1"
  std::string path;    // path without query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value ("" when absent); the name is compared case-insensitively.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body parsed as JSON (a discarded value when it is not JSON).
  nlohmann::json Json() const;
};

// One scripted answer.
struct FakeResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::string body;  // sent whole when `chunks` is empty

  // Streamed answer: each element is written and flushed as its own HTTP chunk, with
  // `chunkDelay` between them. `cutOff` drops the connection after the last element
  // without ending the body (a stream cut off mid-way).
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunkDelay{0};
  bool cutOff = false;

  std::chrono::milliseconds delay{0};  // before anything is sent
  bool hold = false;  // send nothing until the server stops (or the client leaves)
};

namespace fake {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // sent as the JSON string value of "arguments"
};

struct Usage {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
};

// Non-streaming chat answer: {"id","object","model","choices":[{"index":0,"message":
// {"role":"assistant","content",("reasoning_content"),("tool_calls")},"finish_reason"}],
// "usage":{...}}.
FakeResponse ChatAnswer(const std::string& content, const std::string& reasoning = "",
                        Usage usage = {10, 5}, const std::string& model = "fake-model",
                        const std::string& finishReason = "stop");
// A chat answer that asks for tool calls (content "", finish reason "tool_calls").
FakeResponse ToolCallAnswer(const std::vector<ToolCall>& calls, const std::string& content = "",
                            Usage usage = {10, 5}, const std::string& model = "fake-model");
// Any JSON value as a 200 answer (for odd shapes: empty choices, error with status 200).
FakeResponse JsonAnswer(const nlohmann::json& body, int status = 200);

// Streamed answer: text/event-stream with one "data: <json>\n\n" event per element,
// followed by "data: [DONE]\n\n" when `done`.
FakeResponse StreamAnswer(const std::vector<nlohmann::json>& events, bool done = true,
                          const std::string& model = "fake-model");
// Stream events.
nlohmann::json Delta(const std::string& content, const std::string& reasoning = "");
nlohmann::json Finish(const std::string& reason = "stop");
nlohmann::json UsageEvent(std::int64_t prompt, std::int64_t completion);
nlohmann::json StreamError(const std::string& message, const std::string& code = "",
                           const std::string& type = "");
// A raw stream (each element a chunk written as given, e.g. ": comment\n\n").
FakeResponse RawStream(std::vector<std::string> chunks, bool cutOff = false);

// Speech answers: choices[0].message.audio with "data" (Base64) or "url", and "format".
FakeResponse SpeechAnswer(const std::string& base64Audio, const std::string& format = "wav");
FakeResponse SpeechURLAnswer(const std::string& url, const std::string& format = "wav");
// A speech answer without "audio" in the message.
FakeResponse SpeechWithoutAudio();

// Image answers, one per form image generation reads:
enum class ImageForm {
  kImageURLObject,  // message content [{"type":"image_url","image_url":{"url":U}}]
  kImageURLString,  // message content [{"type":"image_url","image_url":U}]
  kImageKey,        // message content [{"type":"image","image":U}]
  kDashScope,       // {"output":{"choices":[{"message":{"content":[{"image":U}]}}]}}
  kDeepInJSON,      // {"data":{"result":{"file_url":U}}} (found only by the deep walk)
};
FakeResponse ImageAnswer(const std::vector<std::string>& urls, ImageForm form);
// DashScope error with status 200 (or another): {"code":C,"message":M}.
FakeResponse DashScopeError(const std::string& code, const std::string& message, int status = 200);

// GET /models answer: {"object":"list","data":[{"id":...,"object":"model"},...]}.
FakeResponse ModelList(const std::vector<std::string>& ids);

// HTTP error with an OpenAI-style body {"error":{"message","type","code"}}.
FakeResponse ErrorAnswer(int status, const std::string& message,
                         const std::string& type = "invalid_request_error",
                         const nlohmann::json& code = nullptr);
// A body sent as given (e.g. not JSON, empty).
FakeResponse RawAnswer(int status, const std::string& body,
                       const std::string& contentType = "application/json");
// Bytes served as a file (image or audio downloads).
FakeResponse FileAnswer(const std::string& bytes, const std::string& contentType);
// Bytes served as a chunked stream (no Content-Length), one HTTP chunk per element
// with `chunkDelay` between them; `cutOff` drops the connection before the body ends.
FakeResponse StreamedFile(std::vector<std::string> chunks, const std::string& contentType,
                          std::chrono::milliseconds chunkDelay = std::chrono::milliseconds(0), bool cutOff = false);
// A redirect to `location` (any text, e.g. "file:///etc/passwd").
FakeResponse Redirect(const std::string& location, int status = 302);
// `inner` sent after `delay`.
FakeResponse Slow(FakeResponse inner, std::chrono::milliseconds delay);
// Never answers while the server runs (cancellation tests).
FakeResponse Hold();

}  // namespace fake

class FakeProvider {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  static Result<std::unique_ptr<FakeProvider>> Start();
  ~FakeProvider();  // stops: releases held answers, closes connections, joins threads
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/v1": the base URL a provider record points at.
  std::string BaseURL() const;
  // "http://127.0.0.1:PORT" followed by the path (for downloads).
  std::string URL(const std::string& path) const;

  // Queues an answer for requests to `path` (exact path, no query).
  void Enqueue(const std::string& path, FakeResponse response);
  // The answer for `path` once its queue is empty.
  void SetDefault(const std::string& path, FakeResponse response);
  void OnChat(FakeResponse response) { Enqueue("/v1/chat/completions", std::move(response)); }
  void OnModels(FakeResponse response) { Enqueue("/v1/models", std::move(response)); }

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits (event based) until at least n requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The number of connections that have been accepted.
  std::size_t ConnectionCount() const;
  // Forgets recorded requests and scripted answers.
  void Reset();

 private:
  struct Impl;
  FakeProvider();
  FakeResponse nextResponse(const std::string& path);
  void record(RecordedRequest request);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on new requests and on stop
  std::map<std::string, std::deque<FakeResponse>> queued_;  // guarded by mu_
  std::map<std::string, FakeResponse> defaults_;             // guarded by mu_
  std::vector<RecordedRequest> requests_;                    // guarded by mu_
  std::size_t connections_ = 0;                              // guarded by mu_
  bool stopping_ = false;                                    // guarded by mu_

  friend struct FakeProviderAccess;
};

}  // namespace qmt::testing
