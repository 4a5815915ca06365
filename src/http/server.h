#pragma once
// The local HTTP server: the JSON API, the push channel and the front-end files on one
// loopback port.
//
// Layers, in order, before any handler runs: Host check (only "127.0.0.1:<port>" and
// "localhost:<port>" are served; anything else is 403, which stops DNS-rebinding
// pages), recovery (a throwing handler is 500 with no body), cross-origin (no Origin
// passes; the server's own origins and the allowed front-end origins get the
// cross-origin headers and a preflight gets 204; any other Origin is 403). So a
// handler, including a WebSocket upgrade, only ever sees an admitted Origin or none.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/router.h"

namespace qmt::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 7005;  // 0 picks a free port (tests, benchmarks)
  // Allowed web front-end origins beyond the server's own ("http://host:port").
  std::vector<std::string> allowedOrigins;
  bool debug = false;  // also admits the development server http://127.0.0.1:9001
  // Serve the front end (mountSPA); tests of the API alone may switch it off.
  bool frontEnd = true;
  // Where the front-end files live; empty: resolveSpaRoot (the working folder's
  // html/dist/spa when ready, else the one beside the program).
  std::string frontEndRoot;
  // A connection must send a whole request header (also the next one on a kept-alive
  // connection) within headerTimeout and a JSON body within bodyTimeout; a client that
  // trickles bytes is cut off. An answer must be taken within writeTimeout.
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds bodyTimeout{60000};
  std::chrono::milliseconds uploadTimeout{600000};
  std::chrono::milliseconds writeTimeout{60000};
  // Bytes of JSON request bodies held in memory at once across all connections. A
  // request that does not fit waits up to bodyBudgetWait for others to finish, then
  // gets 503. A chunked body (length unknown in advance) counts as the body cap.
  std::size_t bodyMemoryBudget = 256u << 20;
  std::chrono::milliseconds bodyBudgetWait{10000};
};

class Server {
 public:
  // Binds and listens; the routes are registered by the caller through router().
  static Result<std::unique_ptr<Server>> Listen(const ServerOptions& options);
  ~Server();  // Stop()

  Router& router() { return router_; }
  // The cross-origin admission of `options` (allowed front-end origins, debug mode's
  // development server) in place of the one Listen was given. Before Serve only.
  void AdmitOrigins(const ServerOptions& options);
  unsigned short port() const { return port_; }

  // Accepts until Stop(). Connections are served on the server's event loop, a few
  // threads that only read, route and write; handlers run on worker threads.
  void Serve();
  // Closes the listener and every connection, waits for the handlers still running,
  // then ends the loop and the workers. Safe from any thread, more than once.
  void Stop();

  struct Impl;

 private:
  Server() = default;
  Router router_;
  unsigned short port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The product's server: Listen on the options, mountSPA, the route table, Serve.
// A listen failure ends the process with exit status 1; a failure to write the
// front-end files ends it with "materialize spa: " and the error.
void Start(const ServerOptions& options = {});
// Start for a server that is listening already (the entry binds its port before it
// loads the settings, so a taken port leaves them as they were).
void StartListening(std::unique_ptr<Server> server, const ServerOptions& options);

// The orderly end of the process, in this order: the server stops accepting and ends
// its connections (no request can create a bot or queue an input any more), every bot
// is closed and its threads are waited for (their runs end at their next step, their
// late records are dropped), then the database is closed, when nothing uses it.
void ShutdownInOrder(Server& server);
// ShutdownInOrder for the server that Start runs; bots and database alone when Start
// has not (yet) listened.
void Shutdown();

// Probes address (an "http://host:port" URL) every 50 ms until it answers with a
// status in 200..499 or 8 seconds have passed; each probe's time-out is at most the
// time left. Never fails: true once the server answered, false when the time ran out
// (callers go on either way; the start-up of a server that fails ends the process).
bool waitHTTPServer(const std::string& address);

}  // namespace qmt::http
