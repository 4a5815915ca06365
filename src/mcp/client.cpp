/*
 * Speaks the client side of MCP, JSON-RPC 2.0 messages over a Transport that the client owns.
 * Connect starts the transport and completes the handshake before a caller gets the client. Each
 * call then registers a Pending entry under a new id, sends its message and waits on cv_ until
 * onMessage stores the answer or the call fails. Questions from the server run on threads of their
 * own, which Close cancels and joins. mu_ guards the pending calls, the open questions and the
 * closed and lost states, and is released before user callbacks or transport writes.
 */
#include "mcp/client.h"

#include <fmt/format.h>

namespace qmt::mcp {
namespace {

using nlohmann::json;

// Error codes reserved by JSON-RPC 2.0. RpcError recognises the first two in the server's answers;
// answer() sends the first and the last.
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// One line in the log for the first garbage message and then every thousandth, so a
// server that sends nothing else cannot fill the log.
constexpr std::uint64_t kGarbageLogEvery = 1000;

Clock::time_point DeadlineAfter(std::chrono::milliseconds d) { return Clock::now() + d; }

// Map key for a JSON-RPC id, which may be a string or a number: 7 becomes "7". Questions are
// stored and later cancelled under this text, so both places must use it.
std::string IdText(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// The server's JSON-RPC error as an Error: its message, with the code.
Error RpcError(const json& error) {
  // Each field is checked before it is read, since the server may send anything: {"code": -32602,
  // "message": "bad"} gives an Invalid error reading "bad (code -32602)", and a missing code shows
  // as 0.
  std::string message = error.is_object() && error.contains("message") && error["message"].is_string()
                            ? error["message"].get<std::string>()
                            : std::string("unknown error");
  int code = error.is_object() && error.contains("code") && error["code"].is_number_integer() ? error["code"].get<int>() : 0;
  Error e(fmt::format("{} (code {})", message, code));
  if (code == kInvalidParams) return Error::Invalid(e.message());
  if (code == kMethodNotFound) return Error::NotFound(e.message());
  return e;
}

// An absent key and a value of another type both read as an empty string, so callers test for
// empty instead of handling type errors.
std::string StringField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : options_(std::move(options)), transport_(std::move(transport)) {}

// Close joins the question threads, which use this object, so they have ended before its members
// are destroyed.
Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::Connect(std::unique_ptr<Transport> transport, ClientOptions options,
                                                CancelToken* token) {
  std::unique_ptr<Client> client(new Client(std::move(transport), std::move(options)));
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  Client* self = client.get();
  Transport::Handlers handlers;
  handlers.onMessage = [self](json message) { self->onMessage(std::move(message)); };
  handlers.onLog = [self](std::string line) { self->log(std::move(line)); };
  handlers.onClosed = [self](Error why) {
    {
      std::lock_guard lock(self->mu_);
      // The first reason is kept, so later reports do not replace the cause that waiting and
      // future requests return.
      if (!self->lost_) self->lost_ = why;
    }
    self->cv_.notify_all();
    // Called after mu_ is released, so the callback can use the client without blocking on its own
    // lock.
    if (self->options_.onClosed) self->options_.onClosed(std::move(why));
  };
  if (auto s = self->transport_->Start(std::move(handlers), token); !s) return std::unexpected(s.error());
  if (auto s = self->handshake(token); !s) {
    client->Close();
    return std::unexpected(s.error());
  }
  return client;
}

Status Client::handshake(CancelToken* token) {
  json capabilities = json::object();
  // Announced only when there is a callback to answer with; onRequest applies the same condition
  // before it accepts a question.
  if (options_.onElicit) capabilities["elicitation"] = json::object();
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", capabilities},
                 {"clientInfo", {{"name", options_.clientName}, {"version", options_.clientVersion}}}};
  auto result = request("initialize", std::move(params), token, options_.requestTimeout);
  if (!result) return std::unexpected(Error::Wrap("initialize", result.error()));
  std::string version = StringField(*result, "protocolVersion");
  // The server may choose another version than the one offered. The current and the previous one
  // are accepted, and anything else ends the connection attempt.
  if (version != kProtocolVersion && version != kPreviousProtocolVersion) {
    return std::unexpected(Error::Unavailable(fmt::format("the server speaks protocol {}, not {} or {}",
                                                          version.empty() ? "(none)" : version, kProtocolVersion,
                                                          kPreviousProtocolVersion)));
  }
  auto caps = result->find("capabilities");
  if (caps == result->end() || !caps->is_object() || !caps->contains("tools")) {
    return std::unexpected(Error::Unavailable("the server offers no tools"));
  }
  protocolVersion_ = version;
  if (auto info = result->find("serverInfo"); info != result->end() && info->is_object()) serverInfo_ = *info;
  instructions_ = StringField(*result, "instructions");
  // The transport learns the agreed version before the next message goes out, so the initialized
  // notification is already sent under it.
  transport_->Negotiated(protocolVersion_);
  return notify("notifications/initialized", json::object());
}

Result<std::vector<ToolInfo>> Client::ListTools(CancelToken* token) {
  std::vector<ToolInfo> tools;
  std::string cursor;
  // A server that keeps handing out cursors cannot keep the client paging forever.
  for (int page = 0; page < 1000; ++page) {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto result = request("tools/list", std::move(params), token, options_.requestTimeout);
    if (!result) return std::unexpected(Error::Wrap("tools/list", result.error()));
    auto list = result->find("tools");
    if (list == result->end() || !list->is_array()) return std::unexpected(Error::Invalid("tools/list: no tools in the answer"));
    for (const auto& t : *list) {
      // A tool is called by its name, so an entry without one is of no use and is skipped; the
      // rest of the page still counts.
      if (!t.is_object() || StringField(t, "name").empty()) continue;
      ToolInfo info;
      info.name = StringField(t, "name");
      info.title = StringField(t, "title");
      info.description = StringField(t, "description");
      if (auto schema = t.find("inputSchema"); schema != t.end() && schema->is_object()) info.inputSchema = *schema;
      tools.push_back(std::move(info));
    }
    cursor = StringField(*result, "nextCursor");
    if (cursor.empty()) return tools;
  }
  return std::unexpected(Error::Invalid("tools/list: the server's pages never end"));
}

Result<ToolCallResult> Client::CallTool(const std::string& name, const json& arguments, const ProgressFn& progress,
                                        CancelToken* token, std::optional<std::chrono::milliseconds> timeout) {
  // Arguments that are not an object, null included, are sent as an empty object.
  json params = {{"name", name}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  auto result = request("tools/call", std::move(params), token, timeout.value_or(options_.requestTimeout), progress);
  if (!result) return std::unexpected(result.error());
  // Two kinds of failure stay apart: a protocol or connection error is returned as an Error above,
  // while a failure reported by the tool itself is a successful result with isError set.
  return ConvertToolResult(*result, options_.maxResultBytes);
}

Status Client::Ping(CancelToken* token) {
  auto result = request("ping", json::object(), token, options_.requestTimeout);
  if (!result) return std::unexpected(result.error());
  return {};
}

// Sends one request and blocks until its answer, a lost or closed connection, cancellation or the
// deadline. onMessage fills in the shared Pending entry, so messages must be delivered on another
// thread than the one waiting here.
Result<json> Client::request(const std::string& method, json params, CancelToken* token,
                             std::chrono::milliseconds timeout, const ProgressFn& progress) {
  const std::uint64_t id = ++nextId_;
  auto pending = std::make_shared<Pending>();
  pending->progress = progress;
  // The request's own id is its progress token: unique while it runs.
  if (progress) params["_meta"] = {{"progressToken", id}};
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(Error::Unavailable("the server connection is closed"));
    if (lost_) return std::unexpected(*lost_);
    // Registered before sending, because the answer can arrive before Send returns and would be
    // dropped if its id were unknown.
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  // One absolute deadline covers both the sending and the waiting, so a slow write shortens the
  // time left for the answer.
  const auto deadline = DeadlineAfter(timeout);
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto s = transport_->Send(message, deadline, token); !s) {
    forget();
    return std::unexpected(s.error());
  }
  // Locking mu_ before the notification closes a gap: without it, a cancellation between the
  // waiter's check and its wait would go unnoticed until the deadline.
  CancelCallbackGuard wake(token, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<Error> failure;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // The answer is tested first, so one that has arrived still counts if the connection was
      // lost or the time ran out in the same moment.
      if (pending->answer) break;
      if (lost_) failure = *lost_;
      else if (closed_) failure = Error::Unavailable("the server connection is closed");
      else if (token && token->Cancelled()) failure = *token->Err();
      else if (Clock::now() >= deadline) {
        failure = Error::Timeout(fmt::format("the server did not answer {} within {} s", method,
                                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      }
      if (failure) break;
      // The loop checks every condition again after waking, because cv_ is shared by all requests
      // and is also notified for other ids.
      cv_.wait_until(lock, deadline);
    }
    // Removed under the same lock that ended the wait, so a late answer finds no entry and is
    // dropped.
    pending_.erase(id);
  }
  if (failure) {
    // The server may stop the work; initialize is never cancelled.
    if (method != "initialize" && (failure->Is(ErrorCode::kCancelled) || failure->Is(ErrorCode::kTimeout))) {
      notify("notifications/cancelled", {{"requestId", id}, {"reason", failure->message()}});
    }
    return std::unexpected(*failure);
  }
  const json& answer = *pending->answer;
  // An error member takes precedence over a result if the server sends both.
  if (auto e = answer.find("error"); e != answer.end()) return std::unexpected(RpcError(*e));
  auto r = answer.find("result");
  if (r == answer.end() || !r->is_object()) return std::unexpected(Error::Invalid(method + ": the answer has no result"));
  return *r;
}

Status Client::notify(const std::string& method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  // No cancel token is passed, because a cancellation notice is sent when the caller's token has
  // already fired; requestTimeout alone bounds the write.
  return transport_->Send(message, DeadlineAfter(options_.requestTimeout), nullptr);
}

// Sorts incoming messages by their members: a method with an id is a request from the server, a
// method without one a notification, and an id with a result or error an answer to one of our
// calls. A null id counts as none.
void Client::onMessage(json message) {
  if (!message.is_object() || StringField(message, "jsonrpc") != "2.0") {
    std::uint64_t n = ++garbage_;
    // Counting from 1, this logs messages 1, 1001, 2001 and so on.
    if (n % kGarbageLogEvery == 1) log(fmt::format("ignored a message that is not JSON-RPC ({} so far)", n));
    return;
  }
  bool hasId = message.contains("id") && !message["id"].is_null();
  if (message.contains("method") && message["method"].is_string()) {
    if (hasId) onRequest(message);
    else onNotification(message);
    return;
  }
  if (hasId && (message.contains("result") || message.contains("error"))) {
    const json& id = message["id"];
    // Our own ids are numbers, so an answer with any other kind of id cannot belong to a pending
    // call.
    if (!id.is_number_unsigned() && !id.is_number_integer()) return;
    std::lock_guard lock(mu_);
    auto it = pending_.find(id.get<std::uint64_t>());
    if (it == pending_.end()) return;  // answered after its time-out or cancellation
    it->second->answer = std::move(message);
    cv_.notify_all();
    return;
  }
  ++garbage_;
}

void Client::onRequest(const json& message) {
  const std::string method = message["method"].get<std::string>();
  const json& id = message["id"];
  if (method == "ping") {
    answer(id, json::object());
    return;
  }
  if (method == "elicitation/create" && options_.onElicit) {
    json params = message.value("params", json::object());
    ElicitRequest request;
    request.message = params.is_object() ? StringField(params, "message") : std::string();
    if (params.is_object() && params.contains("requestedSchema") && params["requestedSchema"].is_object()) {
      request.requestedSchema = params["requestedSchema"];
    }
    auto token = CancelToken::Create();
    {
      std::lock_guard lock(mu_);
      // closed_ is tested under the lock that Close uses to set it, so no question thread can be
      // added once Close has begun and its join covers them all.
      if (!closed_ && elicitations_.size() < options_.maxPendingElicitations) {
        elicitations_[IdText(id)] = token;
        // A question may wait long for the user. On its own thread it does not hold up message
        // delivery, so the server's withdrawal of that question can still arrive.
        elicitThreads_.emplace_back([this, id, request = std::move(request), token]() mutable {
          elicit(id, std::move(request), token);
        });
        return;
      }
    }
    // Refused outside the lock: the write may wait for the server.
    answer(id, std::unexpected(Error::Busy("too many questions waiting for the user")));
    return;
  }
  answer(id, std::unexpected(Error::NotFound("Method not found: " + method)));
}

void Client::elicit(json id, ElicitRequest request, std::shared_ptr<CancelToken> token) {
  auto answered = options_.onElicit(request, token.get());
  {
    std::lock_guard lock(mu_);
    // Frees the place in the limit of open questions before the answer is sent; from here on, a
    // withdrawal finds nothing to cancel.
    elicitations_.erase(IdText(id));
  }
  if (!answered) {
    // Cancelled by the server or by Close: nothing is owed; else the user's cancel.
    if (token->Cancelled()) return;
    answer(id, json{{"action", "cancel"}});
    return;
  }
  json result = {{"action", answered->action}};
  // Content is sent only with "accept"; other actions go out without it.
  if (answered->action == "accept") result["content"] = answered->content;
  answer(id, std::move(result));
}

void Client::onNotification(const json& message) {
  const std::string method = message["method"].get<std::string>();
  json params = message.value("params", json::object());
  if (!params.is_object()) return;
  if (method == "notifications/progress") {
    auto tokenIt = params.find("progressToken");
    if (tokenIt == params.end() || !tokenIt->is_number_integer()) return;
    ProgressFn fn;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(tokenIt->get<std::uint64_t>());
      if (it == pending_.end()) return;
      // Copied out so that the callback runs without mu_ held. Progress for a request that has
      // ended finds no entry and is ignored.
      fn = it->second->progress;
    }
    if (!fn) return;
    Progress p;
    if (auto v = params.find("progress"); v != params.end() && v->is_number()) p.progress = v->get<double>();
    if (auto v = params.find("total"); v != params.end() && v->is_number()) p.total = v->get<double>();
    p.message = StringField(params, "message");
    fn(p);
  } else if (method == "notifications/tools/list_changed") {
    if (options_.onToolsChanged) options_.onToolsChanged();
  } else if (method == "notifications/cancelled") {
    auto requestId = params.find("requestId");
    if (requestId == params.end()) return;
    std::shared_ptr<CancelToken> token;
    {
      std::lock_guard lock(mu_);
      auto it = elicitations_.find(IdText(*requestId));
      if (it != elicitations_.end()) token = it->second;
    }
    // Cancelled outside the lock, because cancelling runs registered callbacks, and that of a
    // request made with this token locks mu_.
    if (token) token->Cancel(Error::Cancelled("the server withdrew the question"));
  } else if (method == "notifications/message") {
    std::string level = StringField(params, "level");
    json data = params.value("data", json());
    log(fmt::format("[{}] {}", level, data.is_string() ? data.get<std::string>() : data.dump()));
  }
}

void Client::answer(const json& id, Result<json> result) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}};
  if (result) {
    message["result"] = std::move(*result);
  } else {
    // Only kNotFound becomes "method not found"; any other failure, such as the Busy refusal of a
    // question, is sent as an internal error.
    int code = result.error().Is(ErrorCode::kNotFound) ? kMethodNotFound : kInternalError;
    message["error"] = {{"code", code}, {"message", result.error().message()}};
  }
  transport_->Send(message, DeadlineAfter(options_.requestTimeout), nullptr);
}

void Client::log(std::string line) {
  if (options_.onLog) options_.onLog(std::move(line));
}

// The order matters: closed_ stops new requests and questions, the notification releases waiting
// requests, the cancelled tokens let question callbacks finish, and only then are the threads
// joined. An onElicit callback must return when its token is cancelled, or the join blocks; it
// must not call Close itself, as its thread would then join itself.
void Client::Close() {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<CancelToken>> questions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, token] : elicitations_) questions.push_back(token);
  }
  cv_.notify_all();
  for (auto& token : questions) token->Cancel(Error::Cancelled("the server connection is closed"));
  transport_->Close();
  {
    // The threads are taken out under the lock but joined without it, because elicit needs mu_ to
    // remove its question before it can end.
    std::lock_guard lock(mu_);
    threads.swap(elicitThreads_);
  }
  for (auto& t : threads) t.join();
}

// Turns a tool result into one text for the model plus a list of images. Parts are joined by line
// breaks in their order, audio and other binary data are replaced by a short description, and
// unknown item types are skipped.
ToolCallResult ConvertToolResult(const json& result, std::size_t maxBytes) {
  ToolCallResult out;
  out.isError = result.value("isError", false) == true;
  std::vector<std::string> parts;
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      std::string type = StringField(item, "type");
      if (type == "text") {
        parts.push_back(StringField(item, "text"));
      } else if (type == "image") {
        out.images.push_back({StringField(item, "data"), StringField(item, "mimeType")});
      } else if (type == "audio") {
        parts.push_back(fmt::format("[audio: {}, {} bytes of Base64]", StringField(item, "mimeType"),
                                    StringField(item, "data").size()));
      } else if (type == "resource_link") {
        std::string line = "[resource: " + StringField(item, "uri");
        if (auto name = StringField(item, "name"); !name.empty()) line += " " + name;
        if (auto mime = StringField(item, "mimeType"); !mime.empty()) line += " (" + mime + ")";
        if (auto d = StringField(item, "description"); !d.empty()) line += " - " + d;
        parts.push_back(line + "]");
      } else if (type == "resource") {
        json r = item.value("resource", json::object());
        if (!r.is_object()) continue;
        std::string uri = StringField(r, "uri"), mime = StringField(r, "mimeType");
        // A resource with a text member is taken as text even if its type is an image; only
        // without one is the blob used.
        if (r.contains("text")) {
          parts.push_back("[resource: " + uri + "]\n" + StringField(r, "text"));
        } else if (mime.starts_with("image/")) {
          out.images.push_back({StringField(r, "blob"), mime});
        } else {
          parts.push_back(fmt::format("[resource: {} ({}), {} bytes of Base64]", uri, mime.empty() ? "binary" : mime,
                                      StringField(r, "blob").size()));
        }
      }
    }
  }
  // A result with only structured content still says something to the model.
  if (parts.empty() && out.images.empty()) {
    if (auto s = result.find("structuredContent"); s != result.end()) parts.push_back(s->dump());
  }
  std::string text;
  for (auto& p : parts) {
    if (!text.empty()) text += "\n";
    text += p;
  }
  if (text.size() > maxBytes) {
    // With the three-byte text "aé" and a limit of 2, byte 2 is the second half of "é", so keep
    // drops to 1 and the text becomes "a" with the note "1 of 3 bytes shown". The note comes on
    // top of maxBytes, and images are not counted.
    std::size_t keep = maxBytes;
    // Cut on a character boundary, not inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::size_t total = text.size();
    text.resize(keep);
    text += fmt::format("\n[result cut: {} of {} bytes shown]", keep, total);
    out.cut = true;
  }
  out.text = std::move(text);
  return out;
}

// Builds the content of an accepted question from the schema's defaults alone. Fields without a
// default are left out, and a schema without a properties object gives an empty object.
json ElicitDefaults(const json& requestedSchema) {
  json content = json::object();
  auto props = requestedSchema.find("properties");
  if (props == requestedSchema.end() || !props->is_object()) return content;
  for (const auto& [name, field] : props->items()) {
    if (field.is_object() && field.contains("default")) content[name] = field["default"];
  }
  return content;
}

}  // namespace qmt::mcp
