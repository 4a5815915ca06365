#pragma once
// Runs a built program as a child in a network namespace of its own, in a given folder.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt::testing {

struct IsolatedRunOptions {
  // Block SIGINT and SIGTERM in the child from birth and send it SIGTERM once it has
  // started: the signal stays pending until the program has finished its start-up and
  // waits for it, so the run ends exactly after start-up, without polling.
  bool stopAfterStartup = false;
  // When not 0, the child listens on 127.0.0.1:holdPort with a descriptor kept across
  // exec, so the program finds that port taken.
  unsigned short holdPort = 0;
  // The program's arguments after its name.
  std::vector<std::string> args;
  // The program's whole environment ("NAME=value"); none = this process's.
  std::optional<std::vector<std::string>> env;
  // When not empty: the child gets a mount namespace of its own with a new tmpfs of
  // smallFolderBytes on this folder of its working folder (made when missing), a small
  // file system the test can fill (through InsideView) and that ends with the child.
  std::string smallFolder;
  unsigned long long smallFolderBytes = 0;
};

struct IsolatedRunResult {
  bool started = false;  // false: setting up or starting the child failed, `err` says why
  bool exited = false;   // ended by exit rather than by a signal
  int exitCode = -1;     // the exit status; 128 + the signal number when killed
  std::string out;       // standard output
  std::string err;       // standard error
};

// A program started by StartIsolated, running in a network namespace of its own. The
// destructor kills it (SIGKILL) and reaps it when it still runs.
class IsolatedProcess {
 public:
  ~IsolatedProcess();
  IsolatedProcess(const IsolatedProcess&) = delete;
  IsolatedProcess& operator=(const IsolatedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }  // why it did not start
  pid_t pid() const { return pid_; }
  // An absolute path as the program sees it, reachable from this process while the
  // program runs (its own mounts included).
  std::filesystem::path InsideView(const std::filesystem::path& absolute) const;
  void Signal(int signal);

  // Waits until standard output holds `text` (woken by each piece of output); false
  // when `limit` passes or the output ends without it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);
  std::string Output();

  // A TCP connection to 127.0.0.1:port inside the program's network namespace (made by
  // a helper process that enters it, so this process stays where it is).
  Result<platform::UniqueFd> ConnectLoopback(unsigned short port);

  // One HTTP/1.1 exchange (Connection: close; a body of `contentType`, JSON unless told,
  // when `body` is not empty) with the server on 127.0.0.1:port in the program's network
  // namespace: the whole answer, or the error's text.
  std::string Exchange(const std::string& method, const std::string& target, const std::string& body = "",
                       unsigned short port = 7005, const std::string& contentType = "application/json");

  // Waits for the program to end, at most `limit`; after that it is killed and the
  // result says it was ended by SIGKILL. The output is complete once this returns.
  IsolatedRunResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  friend std::unique_ptr<IsolatedProcess> StartIsolated(const std::string&, const std::filesystem::path&,
                                                        const IsolatedRunOptions&);
  IsolatedProcess() = default;
  void ReadStream(platform::UniqueFd fd, std::string IsolatedProcess::*into);

  pid_t pid_ = -1;  // -1 once reaped or when not started
  std::string startError_;
  std::mutex mu_;
  std::condition_variable changed_;  // output arrived or a stream ended
  std::string out_;                  // guarded by mu_
  std::string err_;                  // guarded by mu_
  int openStreams_ = 0;              // guarded by mu_
  std::thread outReader_;
  std::thread errReader_;
};

// Everything `fd` gives until its end (or a read error): the rest of an answer.
std::string ReadToEnd(int fd);

// This process's environment for a program under test: HOME set to `home`, and no
// display (so the program serves without a window) nor XDG folders.
std::vector<std::string> HeadlessEnvironment(const std::filesystem::path& home);

// Starts `program` with `dir` as its working folder, in a network namespace of its own
// with the loopback interface up, and returns while it runs.
std::unique_ptr<IsolatedProcess> StartIsolated(const std::string& program, const std::filesystem::path& dir,
                                               const IsolatedRunOptions& options = {});

// Starts `program` (by default no arguments, this process's environment) with `dir` as
// its working folder. The child gets a network namespace of its own with the loopback interface
// up, so each run has its own 127.0.0.1 ports and never collides with another run or a
// program on this machine. Waits for the child to end.
IsolatedRunResult RunIsolated(const std::string& program, const std::filesystem::path& dir,
                              const IsolatedRunOptions& options = {});

}  // namespace qmt::testing
