#pragma once
// The product's HTTP server for tests that talk to it over loopback (header only: it
// needs the http module, which only the tests above it link).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "http/routes.h"
#include "http/server.h"
#include "http/spa.h"

namespace qmt::testing {

// The product's server (route table, optionally the front end) on a free port,
// serving on a thread of its own until destroyed.
class TestServer {
 public:
  explicit TestServer(http::ServerOptions options = {}, bool frontEnd = false,
                      const std::function<void(http::Router&)>& extraRoutes = {}) {
    options.port = 0;
    auto s = http::Server::Listen(options);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server_ = std::move(*s);
    if (frontEnd) http::mountSPA(server_->router());
    http::RegisterRouteTable(server_->router());
    if (extraRoutes) extraRoutes(server_->router());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~TestServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  http::Router& router() { return server_->router(); }
  http::Server& server() { return *server_; }
  // 0 when the server could not listen (the failure is already recorded).
  unsigned short port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace qmt::testing
