#include "pg_cluster.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "free_port.h"

extern char** environ;

namespace qmt::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNogroupGid = 65534;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> asUser(std::vector<std::string> argv, bool runAsNobody, bool dieWithParent) {
  if (!runAsNobody && !dieWithParent) return argv;
  std::vector<std::string> wrapped{"/usr/bin/setpriv"};
  if (runAsNobody) {
    wrapped.insert(wrapped.end(), {fmt::format("--reuid={}", kNobodyUid), fmt::format("--regid={}", kNogroupGid),
                                   "--clear-groups"});
  }
  // SIGQUIT is PostgreSQL's immediate shutdown: the server and its backends end at
  // once when the test program ends in any way (crash and SIGKILL included).
  if (dieWithParent) wrapped.push_back("--pdeathsig=SIGQUIT");
  wrapped.push_back("--");
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Starts argv in `cwd` with standard input from /dev/null and standard output and
// error on `outFd`.
Result<pid_t> spawn(std::vector<std::string> argv, const std::string& cwd, int outFd) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outFd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string tail(std::string text) {
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  return text;
}

// Runs argv (as `nobody` when runAsNobody) in `cwd` with standard output and error
// appended to `logPath`, and waits for it. Errors carry the tail of the log.
Status run(std::vector<std::string> argv, bool runAsNobody, const std::string& cwd, const std::string& logPath) {
  argv = asUser(std::move(argv), runAsNobody, false);
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", logPath, std::strerror(errno)));
  auto pid = spawn(argv, cwd, fd);
  close(fd);
  if (!pid) return Fail(pid.error());
  int status = waitFor(*pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return Fail(fmt::format("{} failed (status {}):\n{}", cmd, status, tail(readFile(logPath))));
}

// Folders of clusters whose test program has died (killed before it could clean up)
// are removed, so aborted runs do not fill /tmp.
void removeStaleClusters() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("qmt-pg-", 0) != 0) continue;
    std::ifstream in(entry.path() / "owner.pid");
    pid_t owner = 0;
    if (!(in >> owner) || owner <= 0) continue;  // being set up right now, or not ours
    if (kill(owner, 0) == 0 || errno == EPERM) continue;
    fs::remove_all(entry.path(), ec);
  }
}

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};

}  // namespace

Result<PgCluster*> PgCluster::Shared() {
  static std::mutex mu;
  static std::unique_ptr<PgCluster> cluster;  // guarded by mu; destroyed (stopped) at exit
  static std::optional<Error> failure;        // guarded by mu
  std::lock_guard lock(mu);
  if (cluster) return cluster.get();
  if (failure) return Fail(*failure);
  std::unique_ptr<PgCluster> c(new PgCluster());
  if (auto s = c->Start(); !s) {
    failure = Error::Wrap("PostgreSQL test cluster: ", s.error());
    return Fail(*failure);
  }
  cluster = std::move(c);
  return cluster.get();
}

PgCluster::~PgCluster() { Stop(); }

Status PgCluster::Start() {
  for (const char* tool : {"initdb", "postgres"}) {
    std::string path = fmt::format("{}/{}", kBinDir, tool);
    if (access(path.c_str(), X_OK) != 0) {
      return Fail(fmt::format("{} not found: install postgresql-15 (scripts/setup.sh installs it)", path));
    }
  }
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    return Fail("/usr/bin/setpriv not found (util-linux): needed to tie the server to the test program");
  }
  bool asRoot = geteuid() == 0;
  runAs_ = asRoot ? "nobody" : "";
  removeStaleClusters();

  char tmpl[] = "/tmp/qmt-pg-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  rootDir_ = tmpl;
  dataDir_ = rootDir_ + "/data";
  logFile_ = rootDir_ + "/server.log";
  std::string toolLog = rootDir_ + "/tools.log";
  std::string pwFile = rootDir_ + "/pwfile";
  std::ofstream(rootDir_ + "/owner.pid") << getpid() << "\n";
  std::ofstream(pwFile, std::ios::binary) << password_ << "\n";
  std::ofstream(toolLog).flush();
  chmod(pwFile.c_str(), 0600);
  if (asRoot) {
    // The unprivileged user owns the folder; the logs are created by us and handed
    // over so both sides can append to them.
    for (const auto& p : {rootDir_, pwFile, toolLog}) {
      if (chown(p.c_str(), kNobodyUid, kNogroupGid) != 0) {
        return Fail(fmt::format("chown {}: {}", p, std::strerror(errno)));
      }
    }
  }

  bool nobody = !runAs_.empty();
  if (auto s = run({fmt::format("{}/initdb", kBinDir), "-D", dataDir_, "-U", user_, "--pwfile=" + pwFile,
                    "--auth-host=scram-sha-256", "--auth-local=scram-sha-256", "-E", "UTF8", "--no-locale",
                    "--no-sync", "--no-instructions"},
                   nobody, rootDir_, toolLog);
      !s) {
    return s;
  }
  // A port found free can be taken by someone else before the server binds it; try a
  // few times.
  Status started = Fail("no attempt");
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    port_ = std::to_string(*port);
    started = startServer(nobody);
  }
  if (!started) return started;
  return {};
}

Status PgCluster::startServer(bool nobody) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe2: {}", std::strerror(errno)));
  auto argv = asUser({fmt::format("{}/postgres", kBinDir), "-D", dataDir_, "-p", port_, "-k", rootDir_, "-c",
                      "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                      "full_page_writes=off", "-c", "max_connections=200"},
                     nobody, /*dieWithParent=*/true);
  auto pid = spawn(argv, rootDir_, fds[1]);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return Fail(pid.error());
  }
  // The server's log arrives on the pipe; reading it until the ready line (or the
  // end, when the server gave up) is the wait for readiness. Raw read(2), not stdio:
  // a FILE blocked in a read would hold the lock that fflush(NULL) takes.
  int in = fds[0];
  std::string log;
  bool ready = false;
  char buf[4096];
  while (!ready) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
    ready = log.find("database system is ready to accept connections") != std::string::npos;
  }
  if (!ready) {
    close(in);
    int status = waitFor(*pid);
    return Fail(fmt::format("postgres on port {} did not start (status {}):\n{}", port_, status, tail(log)));
  }
  serverPid_ = *pid;
  std::ofstream(logFile_, std::ios::app) << log;
  // Keep draining the log so the server never blocks on a full pipe; ends at EOF,
  // when the server has exited.
  drain_ = std::thread([in, path = logFile_] {
    int out = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    char chunk[4096];
    for (;;) {
      ssize_t n = read(in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (out >= 0) (void)!write(out, chunk, static_cast<size_t>(n));
    }
    if (out >= 0) close(out);
    close(in);
  });
  return {};
}

void PgCluster::Stop() {
  if (serverPid_ > 0) {
    kill(serverPid_, SIGINT);  // fast shutdown
    waitFor(serverPid_);
    serverPid_ = -1;
  }
  if (drain_.joinable()) drain_.join();
  if (!rootDir_.empty()) {
    std::error_code ec;
    fs::remove_all(rootDir_, ec);
    rootDir_.clear();
  }
}

PostgresParams PgCluster::Params(const std::string& database) const {
  return PostgresParams{host_, port_, user_, password_, database};
}

Result<std::vector<std::string>> PgCluster::Query(const std::string& database, const std::string& sql) const {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {host_.c_str(),     port_.c_str(), user_.c_str(), password_.c_str(),
                          database.c_str(), "disable",     nullptr};
  std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(PQerrorMessage(conn.get()));
  PGresult* res = PQexec(conn.get(), sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(res);
    PQclear(res);
    return Fail(msg);
  }
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(res); ++i) {
    out.push_back(PQgetisnull(res, i, 0) ? "" : PQgetvalue(res, i, 0));
  }
  PQclear(res);
  return out;
}

Result<std::string> PgCluster::CreateDatabase(const std::string& prefix) {
  std::string name;
  for (char c : prefix) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      keep = true;
    }
    name += keep ? c : '_';
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "db_" + name;
  if (name.size() > 40) name.resize(40);
  {
    std::lock_guard lock(mu_);
    name += fmt::format("_{}", ++counter_);
  }
  auto r = Query("postgres", fmt::format("CREATE DATABASE \"{}\"", name));
  if (!r) return Fail(Error::Wrap(fmt::format("CREATE DATABASE {}: ", name), r.error()));
  return name;
}

}  // namespace qmt::testing
