// RunGit: git as a child of its own, its output read under a deadline and the caller's
// token.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/checkpoint_git.h"
#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace qmt {

namespace {

// The options in front of every call. With no system or global configuration read,
// these are all the configuration git sees besides the shadow's own file.
const std::vector<std::string>& safetyOptions() {
  static const std::vector<std::string> options = {
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false",
      "-c", "core.autocrlf=false",      "-c", "core.symlinks=true",   "-c", "core.quotePath=false",
      "-c", "gc.auto=0",                "-c", "commit.gpgSign=false", "-c", "diff.external=",
      "-c", "advice.addEmbeddedRepo=false", "-c", "protocol.allow=never"};
  return options;
}

// The program's environment without any GIT_ variable of the user's, plus the ones that
// keep every configuration file but the shadow's out.
std::vector<std::string> gitEnvironment() {
  std::vector<std::string> env;
  for (auto& entry : platform::CurrentEnvironment()) {
    if (entry.starts_with("GIT_")) continue;
    env.push_back(std::move(entry));
  }
  for (const char* e :
       {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1", "GIT_LITERAL_PATHSPECS=1",
        "GIT_TERMINAL_PROMPT=0", "GIT_AUTHOR_NAME=Quillmate", "GIT_AUTHOR_EMAIL=checkpoint@quillmate.invalid",
        "GIT_COMMITTER_NAME=Quillmate", "GIT_COMMITTER_EMAIL=checkpoint@quillmate.invalid", "LC_ALL=C"}) {
    env.emplace_back(e);
  }
  return env;
}

}  // namespace

Result<std::string> RunGit(const GitCall& call, CancelToken* token, std::chrono::steady_clock::duration deadline) {
  using Clock = std::chrono::steady_clock;
  const std::string what = call.args.empty() ? std::string("git") : "git " + call.args.front();
  if (token && token->Cancelled()) return Fail(Error::Cancelled(what + ": cancelled"));
  platform::SpawnOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), safetyOptions().begin(), safetyOptions().end());
  options.argv.insert(options.argv.end(), call.args.begin(), call.args.end());
  options.env = gitEnvironment();
  options.workDir = call.workDir;
  auto child = platform::SpawnPiped(options);
  if (!child) return Fail(Error(child.error().message(), ErrorCode::kUnavailable));
  auto wake = platform::WakeEvent::Create();
  if (!wake) return Fail(wake.error());
  CancelCallbackGuard onCancel(token, [w = &*wake] { w->Signal(); });
  const auto end = Clock::now() + deadline;

  auto ended = [&](Error error) -> Result<std::string> {
    (void)child->process.KillGroup();
    return Fail(std::move(error));
  };
  platform::BlockBrokenPipeSignalOnThisThread();
  if (!call.input.empty()) {
    (void)platform::SetNonBlocking(child->stdinWrite.get(), true);
    if (auto st = platform::WriteAllUntil(child->stdinWrite.get(), call.input, end, wake->fd()); !st) {
      if (st.error().Is(ErrorCode::kCancelled)) return ended(Error::Cancelled(what + ": cancelled"));
      if (st.error().Is(ErrorCode::kTimeout)) return ended(Error::Timeout(what + ": timed out"));
      // git stopped reading: its status and output say why.
    }
  }
  child->stdinWrite.Reset();

  // The read ends at git's end of output, or is cut short by the token or the deadline
  // (whichever comes first ends the reader; the watch below keeps the deadline).
  auto reader = platform::CancellableReader::Create(std::move(child->stdoutRead));
  if (!reader) return ended(reader.error());
  enum class Cut { kNone, kCancelled, kTimedOut };
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  Cut cut = Cut::kNone;
  auto cutShort = [&](Cut why) {
    std::lock_guard lock(mu);
    if (finished || cut != Cut::kNone) return;
    cut = why;
    reader->Cancel();
  };
  CancelCallbackGuard onReadCancel(token, [&] { cutShort(Cut::kCancelled); });
  if (token && token->Cancelled()) cutShort(Cut::kCancelled);
  std::thread deadlineWatch([&] {
    std::unique_lock lock(mu);
    if (!done.wait_until(lock, end, [&] { return finished; })) {
      lock.unlock();
      cutShort(Cut::kTimedOut);
    }
  });
  std::string out;
  char buffer[65536];
  Status read;
  for (;;) {
    auto got = reader->Read(buffer);
    if (!got) {
      read = Fail(got.error());
      break;
    }
    if (*got == 0) break;
    out.append(buffer, *got);
  }
  Cut why;
  {
    std::lock_guard lock(mu);
    finished = true;
    why = cut;
  }
  done.notify_all();
  deadlineWatch.join();
  if (why == Cut::kCancelled) return ended(Error::Cancelled(what + ": cancelled"));
  if (why == Cut::kTimedOut) return ended(Error::Timeout(what + ": timed out"));
  if (!read) return ended(read.error());
  auto status = child->process.Wait();
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail(fmt::format("{} failed ({}): {}", what, *status, out));
  return out;
}

}  // namespace qmt
