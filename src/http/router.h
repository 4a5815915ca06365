#pragma once
// The request/answer types every API area uses, and the route table they register in.
//
// How an area adds its handlers:
//   void RegisterSettingsRoutes(Router& r) {
//     r.Handle("POST", "/api/llm/save", [](Request& req) -> Response {
//       auto body = BindJson(req, {{"provider_id", FieldType::String},
//                                  {"name", FieldType::String, Required::Yes}});
//       if (!body) return Response::Error(body.error().message());  // "参数错误: ..."
//       ...
//       return Response::Json({{"ok", true}});
//     });
//   }
// Paths are exact (no trailing-slash, case or cleanliness correction). A later Handle
// for the same method and path replaces the earlier one, which is how the route table
// binds every path to the API 404 answer first and the areas replace theirs.
//
// Every route is registered before the server starts serving; the table is read-only
// while it serves.
//
// Threading: the server's event loop reads requests and writes answers; handlers,
// body handlers and upgrade handlers run on worker threads (http/worker_pool.h), so a
// handler may block for as long as its work takes without delaying anything else.
// Only stream handlers run on the loop itself and must not wait (see Stream). A
// handler that throws gets status 500 with no body; the server lives on.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt::http {

using json = nlohmann::json;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Largest JSON (non-upload) request body; a larger declared length is refused before
// the body is read.
constexpr std::size_t kMaxJsonBody = 16u << 20;

class Request {
 public:
  Request(BeastRequest raw, std::string peer);

  const std::string& method() const { return method_; }  // "GET", "POST", ...
  const std::string& target() const { return target_; }  // path and query as sent
  const std::string& path() const { return path_; }      // target without the query
  const std::string& body() const { return raw_.body(); }
  // The query parameter, percent-decoded; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // A request header; empty when absent.
  std::string Header(std::string_view name) const;
  // A path parameter of a route registered with ":name" (for example ":id").
  std::string Param(std::string_view name) const;

  const BeastRequest& raw() const { return raw_; }
  BeastRequest& raw() { return raw_; }

  // Set by the router when the matched route has parameters.
  std::map<std::string, std::string, std::less<>> params;

 private:
  BeastRequest raw_;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string peer_;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file answered from an open descriptor instead of `body`: `length` bytes from
  // `offset` (static files and attachment downloads).
  struct File {
    std::shared_ptr<platform::UniqueFd> fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<File> file;
  // Close the connection after this answer (the request body was not read).
  bool closeConnection = false;

  // Status (200 by default) with the object as "application/json; charset=utf-8".
  // Keys come out in alphabetical order (json is a sorted map).
  static Response Json(const json& object, unsigned status = 200);
  // The same for an object whose members keep their own key order (records); the
  // caller inserts the top-level keys in alphabetical order.
  static Response OrderedJson(const nlohmann::ordered_json& object, unsigned status = 200);
  // {"code": <the code's name>, "error": text} with status 200, the envelope's failure
  // form: the text is for people, the code for callers to decide by.
  static Response Error(std::string_view text, ErrorCode code = ErrorCode::kOther);
  static Response Error(const qmt::Error& error);
  static Response Text(unsigned status, std::string_view text);
  static Response Empty(unsigned status);
  // The API 404 object {"code":404,"message":"api not found","path":path}.
  static Response ApiNotFound(std::string_view path);

  Response& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// The failure object {"code": ..., "error": text}, for answers that carry more keys.
json ErrorJson(std::string_view text, ErrorCode code = ErrorCode::kOther);

// A JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026 and invalid
// UTF-8 replaced, as every answer and push event carries it.
std::string DumpJson(const json& value);
std::string DumpJson(const nlohmann::ordered_json& value);
// The same text appended to `out`, so a caller that frames it writes it in place.
void AppendJson(std::string& out, const nlohmann::ordered_json& value);

// Body binding with required-field validation.
enum class FieldType { String, Bool, Int, Uint, Number, Object, Array, Any };
enum class Required { No, Yes };
struct Field {
  const char* name;
  FieldType type = FieldType::Any;
  Required required = Required::No;
  std::size_t maxChars = 0;  // a longer string (in UTF-8 characters) is refused; 0: no cap
};

// Parses the body as a JSON object nested at most kMaxJsonDepth levels and checks the
// named fields: a present, non-null field must have its type; a required field must be
// present and not empty (not null, "", 0, false, [] or {}); a string with a cap must
// not have more characters. Unknown keys are kept and ignored by callers. Failure:
// "参数错误: " followed by the decoder's or validator's message.
Result<json> BindJson(const Request& req, std::initializer_list<Field> fields = {});

// Typed reads of a bound body: the default for an absent or null key.
std::string GetString(const json& body, std::string_view key, std::string def = "");
bool GetBool(const json& body, std::string_view key, bool def = false);
long long GetInt(const json& body, std::string_view key, long long def = 0);

// A streamed answer (chunked transfer), written by the server's event loop: the push
// channel uses it. Its handler runs on the loop and returns at once: it queues the head
// and any first pieces, then names the source the loop takes the rest from. Nothing
// waits for the client on a thread of its own.
class Stream {
 public:
  using Piece = std::shared_ptr<const std::string>;
  // Appends the pieces that are ready to `out` (none: wait for Wake). False drops the
  // client: the connection closes at once, nothing more is written to it.
  using Source = std::function<bool(std::vector<Piece>& out)>;

  virtual ~Stream() = default;
  // Queues the status line and headers; chunked encoding is added.
  virtual void Begin(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // Queues one chunk.
  virtual void Write(std::string data) = 0;
  // Queues the last, empty chunk; the connection closes once it is written.
  virtual void End() = 0;
  // Each time everything queued has been written, `source` is called on the loop for
  // more. `closed` is called once, on the loop, when the answer ends for any reason:
  // the source ended it, the client went away or stopped taking data within the write
  // time-out, or the server is stopping.
  virtual void Pull(Source source, std::function<void()> closed) = 0;
  // Makes the stream ask its source again. Safe from any thread, also once it ended.
  virtual void Wake() = 0;
};

// The body of a request whose route reads it itself (uploads), streamed from the
// socket with read time-outs.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to size bytes; 0 at the end of the body. An error when the client stalls,
  // goes away or sends more than the route's limit.
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // The declared Content-Length, when there is one.
  virtual std::optional<std::uint64_t> ContentLength() const = 0;
};

using Handler = std::function<Response(Request&)>;
using BodyHandler = std::function<Response(Request&, BodyReader&)>;
using StreamHandler = std::function<void(Request&, const std::shared_ptr<Stream>&)>;
// Takes the connection over (WebSocket upgrade): the handler owns the socket, which is
// in blocking mode, and the request that asked for the upgrade. The server does not
// touch the connection again.
using UpgradeHandler = std::function<void(Request&, boost::asio::ip::tcp::socket)>;

class Router {
 public:
  void Handle(std::string method, std::string path, Handler h);
  void HandleStream(std::string method, std::string path, StreamHandler h);
  void HandleUpgrade(std::string method, std::string path, UpgradeHandler h);
  // The handler reads the body itself (at most maxBody bytes; a larger declared
  // length is refused before the handler runs).
  void HandleBody(std::string method, std::string path, std::uint64_t maxBody, BodyHandler h);
  // Every path that begins with prefix (the front-end folders "/assets/" and so on).
  void HandlePrefix(std::string method, std::string prefix, Handler h);

  struct Route {
    Handler handler;
    StreamHandler stream;
    UpgradeHandler upgrade;
    BodyHandler bodyHandler;
    std::uint64_t maxBody = kMaxJsonBody;
  };
  // The route for an exact method and path, or a route with ":param" segments; fills
  // req.params. Null when nothing matches.
  const Route* Match(Request& req) const;
  // Answers every request that matches no route and is not under "/api" (the
  // front-end index); without one such requests get "404 page not found".
  void SetFallback(Handler h) { fallback_ = std::move(h); }
  const Handler& fallback() const { return fallback_; }
  // Every registered "METHOD path", sorted (printed in debug mode).
  std::vector<std::string> List() const;

 private:
  void add(std::string method, std::string path, Route r);
  std::map<std::string, Route, std::less<>> exact_;  // key "METHOD path"
  struct Pattern {
    std::string method;
    std::vector<std::string> segments;
    Route route;
  };
  std::vector<Pattern> patterns_;
  std::vector<std::pair<std::string, Route>> prefixes_;  // "METHOD prefix"
  Handler fallback_;
};

}  // namespace qmt::http
