#pragma once
// A throw-away PostgreSQL 15 cluster for tests: initdb in a fresh temporary folder, a
// server on a free loopback port (TCP on 127.0.0.1 only, password authentication with
// scram-sha-256), stopped and removed when the test program exits.
//
// One cluster is shared by every test of a program (started on first use); each test
// takes a fresh database with CreateDatabase so tests do not see each other's rows.
// PostgreSQL refuses to run as root: as root the cluster runs as the unprivileged
// user "nobody" (the folder is handed to it); otherwise as the current user.
//
// The server is a child of the test program with a parent-death signal, so it ends
// even when the program crashes or is killed; folders left by such programs are
// removed by the next start. Call Shared() first from a thread that lives as long as
// the program (the main thread, as in every gtest test): the death signal follows
// the thread that started the server.
//
// ctest runs each TEST in a process of its own, so each such process starts its own
// cluster (about a second): group PostgreSQL checks into a few TEST cases.
//
// Binaries come from /usr/lib/postgresql/15/bin (scripts/setup.sh installs
// postgresql-15). A missing binary or a failed start is reported as an error whose
// text says what is missing; tests fail with it (nothing is skipped).
//
// Usage:
//   #include "support/pg_cluster.h"
//   auto pg = qmt::testing::PgCluster::Shared();
//   ASSERT_TRUE(pg) << pg.error().message();
//   auto name = (*pg)->CreateDatabase("history");
//   ASSERT_TRUE(name) << name.error().message();
//   qmt::PostgresParams p = (*pg)->Params(*name);
//
// Thread-safe: Shared and CreateDatabase may be called from any thread.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/error.h"

namespace qmt::testing {

class PgCluster {
 public:
  // The program's cluster, started on the first call. A failed start is remembered
  // and returned again to every later caller.
  static Result<PgCluster*> Shared();

  ~PgCluster();  // stops the server (fast shutdown) and removes the folder
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& Host() const { return host_; }          // "127.0.0.1"
  const std::string& Port() const { return port_; }          // decimal text
  const std::string& User() const { return user_; }          // superuser name
  const std::string& Password() const { return password_; }  // contains a space and quotes on purpose
  const std::string& DataDir() const { return dataDir_; }

  // Creates a new empty database whose name starts with `prefix` (letters, digits and
  // "_" kept, the rest replaced) and ends with a unique counter; returns its name.
  Result<std::string> CreateDatabase(const std::string& prefix);
  // Connection parameters for `database` as the superuser.
  PostgresParams Params(const std::string& database) const;
  // Runs one SQL text (no parameters) on `database` as the superuser and returns the
  // first column of every row ("" for NULL). For test set-up and inspection only.
  Result<std::vector<std::string>> Query(const std::string& database, const std::string& sql) const;

 private:
  PgCluster() = default;
  Status Start();
  Status startServer(bool asNobody);
  void Stop();

  std::string rootDir_;  // temp folder holding data/, sockets and the log
  std::string dataDir_;
  std::string logFile_;
  std::string host_ = "127.0.0.1";
  std::string port_;
  std::string user_ = "qmt_test";
  std::string password_ = "pa ss'w\"d =1";
  std::string runAs_;    // "" (current user) or "nobody"
  pid_t serverPid_ = -1;  // the postmaster, our child; reaped by Stop
  std::thread drain_;     // copies the server's log pipe into logFile_ until EOF
  std::mutex mu_;  // guards counter_
  int counter_ = 0;  // guarded by mu_
};

}  // namespace qmt::testing
