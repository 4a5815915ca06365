// The session core: background reader, runs through the end-mark protocol, keyboard
// input, time-out recovery.
#include "shell/session.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "core/config.h"
#include "core/console.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/stdin_wait.h"
#include "shell/command_prep.h"
#include "shell/end_mark.h"
#include "shell/output.h"
#include "shell/tool_path.h"

namespace qmt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{100};
constexpr milliseconds kReadyTick{50};
constexpr milliseconds kRecoverWait{8000};
constexpr milliseconds kCancelResync{2000};
// How long one write to the shell's input may wait for the shell to take it: far more
// than a reading shell needs for any typed line, little enough that a command which
// stopped reading cannot hold the run.
constexpr milliseconds kInputWriteLimit{10000};
// One read takes what the pipe holds, up to this: a command that prints megabytes then
// costs a few hundred wake-ups of the run rather than one per kilobyte.
// Output is read in pieces of kReadChunk; while a command keeps the pipe full, in
// pieces of kBusyReadChunk (and the pipe holds as much), so a large output costs few
// reads and wake-ups. The large buffer is let go once the output slows down again.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kBusyReadChunk = 1024 * 1024;

std::mutex gTimingsMu;
ShellTimingsSource gTimingsSource;  // guarded by gTimingsMu

// Lines after "\r\n" -> "\n" and every other "\r" removed.
std::vector<std::string> SplitOutputLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  lines.push_back(std::move(cur));
  return lines;
}

}  // namespace

void SetShellTimingsSource(ShellTimingsSource source) {
  std::lock_guard lock(gTimingsMu);
  gTimingsSource = std::move(source);
}

ShellTimings CurrentShellTimings() {
  ShellTimings t;
  {
    std::lock_guard lock(gTimingsMu);
    if (gTimingsSource) {
      t = gTimingsSource();
    } else {
      t.commandTimeoutSeconds = GetCommandTimeout();
      t.idleHintSeconds = GetCommandIdleHint();
    }
  }
  if (t.commandTimeoutSeconds < 1) t.commandTimeoutSeconds = 30;
  if (t.idleHintSeconds < 1) t.idleHintSeconds = 3;
  return t;
}

// One background reader: its stream, readable until cancelled.
struct ShellSession::Reader {
  explicit Reader(platform::CancellableReader r) : stream(std::move(r)) {}
  platform::CancellableReader stream;
};

ShellSession::~ShellSession() { stopIO(); }

std::string ShellSession::GetPrompt() const {
  std::lock_guard lock(markMu_);
  return prompt_;
}

RunStats ShellSession::lastRunStats() const {
  std::lock_guard lock(markMu_);
  return lastStats_;
}

std::string ShellSession::promptMark() const {
  std::lock_guard lock(markMu_);
  return promptMark_;
}

Status ShellSession::Init(std::string name, std::string typeName, ShellStreams streams) {
  name_ = std::move(name);
  typeName_ = std::move(typeName);
  return startIO(std::move(streams));
}

Status ShellSession::startIO(ShellStreams streams) {
  {
    std::lock_guard lock(markMu_);
    promptMark_ = RandPromptMark();
    folder_.reset();
    folderUnreadable_ = false;
  }
  std::lock_guard io(ioMu_);
  stdin_ = std::move(streams.input);
  // Writes wait for room in poll, with an end (writeInput), never inside write(2).
  if (stdin_) QMT_TRY(platform::SetNonBlocking(stdin_.get(), true));
  return startReader(std::move(streams.output));
}

// REQUIRES: ioMu_ held.
Status ShellSession::startReader(platform::UniqueFd output) {
  platform::WidenPipe(output.get(), kBusyReadChunk);
  auto stream = platform::CancellableReader::Create(std::move(output));
  if (!stream) return std::unexpected(stream.error());
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++generation_;
  }
  readerAlive_ = true;
  reader_ = std::make_shared<Reader>(std::move(*stream));
  readerThread_ = std::thread(&ShellSession::readerLoop, this, reader_, gen);
  return {};
}

void ShellSession::readerLoop(std::shared_ptr<Reader> reader, uint64_t generation) {
  std::vector<char> small(kReadChunk);
  std::unique_ptr<char[]> large;  // while the output comes faster than it is read
  std::span<char> buf(small);
  auto append = [&](size_t n) {
    std::string_view bytes(buf.data(), n);
    std::optional<std::string> decoded;
    if (utf16Chunks_ && (decoded = DecodeUtf16leChunk(bytes))) bytes = *decoded;
    {
      std::lock_guard lock(mu_);
      if (generation != generation_) return false;  // a replaced stream appends nothing
      buffer_.Append(bytes);
      ++wakeSeq_;
    }
    cv_.notify_all();
    if (n == buf.size() && !large) {
      large.reset(new char[kBusyReadChunk]);
      buf = std::span<char>(large.get(), kBusyReadChunk);
    } else if (n < kReadChunk && large) {
      buf = std::span<char>(small);
      large.reset();
    }
    return true;
  };
  try {
    for (;;) {
      auto n = reader->stream.Read(buf);
      if (n) {
        if (*n == 0 || !append(*n)) break;
        continue;
      }
      ColorPrintf(Color::kRed, "后台读取协程出错: {}\n", n.error().message());
      std::this_thread::sleep_for(milliseconds(200));
      if (reader->stream.cancelled()) break;
      auto again = reader->stream.Read(buf);
      if (!again) {
        ColorPrintf(Color::kRed, "后台读取协程恢复失败: {}\n", again.error().message());
        break;
      }
      if (*again == 0 || !append(*again)) break;
      ColorPrintf(Color::kRed, "后台读取协程已恢复\n");
    }
  } catch (const std::exception& e) {
    ColorPrintf(Color::kRed, "后台读取协程异常: {}\n", e.what());
  }
  {
    std::lock_guard lock(mu_);
    if (generation == generation_) {
      readerAlive_ = false;
      ++wakeSeq_;
    }
  }
  cv_.notify_all();
}

void ShellSession::stopIO() {
  std::thread old;
  {
    std::lock_guard io(ioMu_);
    {
      std::lock_guard lock(mu_);
      ++generation_;
      ++wakeSeq_;
    }
    readerAlive_ = false;
    if (reader_) reader_->stream.Cancel();
    old = std::move(readerThread_);
    reader_.reset();
    stdin_.Reset();
  }
  cv_.notify_all();
  if (old.joinable()) old.join();
}

Status ShellSession::replaceIO(ShellStreams streams) {
  stopIO();
  clearBuffer();
  return startIO(std::move(streams));
}

Status ShellSession::writeInput(std::string_view text, CancelToken* token) {
  platform::UniqueFd input;
  {
    std::lock_guard io(ioMu_);
    if (!stdin_) return Fail("stdin 不可用");
    auto copy = platform::DuplicateFd(stdin_.get());
    if (!copy) return std::unexpected(copy.error());
    input = std::move(*copy);
  }
  auto cancelled = platform::WakeEvent::Create();
  if (!cancelled) return std::unexpected(cancelled.error());
  CancelCallbackGuard onCancel(token, [&] { cancelled->Signal(); });
  auto written = platform::WriteAllUntil(input.get(), text, Clock::now() + kInputWriteLimit, cancelled->fd());
  if (!written) ColorPrintf(Color::kYellow, "写入 shell 输入未完成: {}\n", written.error().message());
  return written;
}

void ShellSession::clearBuffer() {
  std::lock_guard lock(mu_);
  buffer_.Clear();
}

void ShellSession::forgetFolder() {
  std::lock_guard lock(markMu_);
  folder_.reset();
  folderUnreadable_ = false;
}

void ShellSession::keepFolder(const ParsedOutput& parsed, const std::string& mark, bool inputTyped) {
  std::optional<std::string> folder;
  bool unreadable = parsed.folderBroken;
  // A line typed during the run that the command did not read is run by the shell
  // after the mark line: the folder may change again.
  if (parsed.folder && !inputTyped && parsed.folder->starts_with('/')) {
    // The parsed line comes from the normalised output, which drops escape sequences
    // and bytes that are not UTF-8: the folder counts only when the shell printed
    // exactly these bytes. The mark line is among the last bytes read.
    constexpr uint64_t kMarkLineWindow = 64 * 1024;
    const std::string line = mark + ":" + std::to_string(parsed.exitCode) + ":" + *parsed.folder + ":" + mark;
    std::lock_guard lock(mu_);
    const uint64_t total = buffer_.total();
    const uint64_t span = kMarkLineWindow + line.size();
    if (buffer_.ContainsSince(line, total > span ? total - span : 0)) {
      folder = parsed.folder;
    } else {
      unreadable = true;
    }
  }
  std::lock_guard lock(markMu_);
  folder_ = std::move(folder);
  folderUnreadable_ = unreadable;
}

void ShellSession::wake() {
  {
    std::lock_guard lock(mu_);
    ++wakeSeq_;
  }
  cv_.notify_all();
}

std::string ShellSession::snapshotBuffer() const {
  std::string raw;
  {
    std::lock_guard lock(mu_);
    raw = buffer_.Snapshot();
  }
  return normalizeTerminalOutput(raw);
}

ParsedOutput ShellSession::parseOutput() const { return parseMarkedOutput(typeName_, snapshotBuffer(), promptMark()); }

ParsedOutput parseMarkedOutput(std::string_view typeName, std::string snapshot, const std::string& mark) {
  ParsedOutput result;
  if (snapshot.empty()) return result;

  if (IsWindowsKind(typeName)) {
    std::vector<std::string> lines = SplitOutputLines(snapshot);
    bool ps = IsPowerShellKind(typeName);
    bool seen = false;
    for (const auto& line : lines) {
      if (!seen) {
        if (auto code = ParseMarkLine(TrimAsciiSpaceView(line), mark)) {
          seen = true;
          result.exitCode = *code;
        }
        continue;
      }
      if (ps ? line.ends_with("> ") : line.ends_with(">")) {
        result.prompt = line;
        result.output = cleanPowerShellOutput(lines, line, mark);
        result.complete = true;
        return result;
      }
    }
    return result;
  }

  // Every other kind. The snapshot is normalised (no "\r" left), so "all lines before
  // the mark line, each followed by a line break" is exactly the text before that line.
  // The mark is found by substring search rather than by splitting every line: the
  // output before it may be megabytes.
  auto lineAt = [&](size_t pos) {
    size_t begin = snapshot.rfind('\n', pos);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = snapshot.find('\n', pos);
    if (end == std::string::npos) end = snapshot.size();
    return std::pair<size_t, size_t>(begin, end);
  };
  const bool carriesFolder = MarkCarriesFolder(typeName);
  // The mark on a line of its own (the usual case: the mark command starts with a line
  // break, or a carriage return that the normalisation made one).
  for (size_t pos = snapshot.find(mark); pos != std::string::npos; pos = snapshot.find(mark, pos + 1)) {
    auto [begin, end] = lineAt(pos);
    std::string_view line(snapshot.data() + begin, end - begin);
    if (auto marked = ReadMarkLine(TrimAsciiSpaceView(line), mark)) {
      // The shell prints the whole line, closing mark and line break included: a
      // last line without them is still arriving (a read boundary cut it).
      if (!marked->folder && end == snapshot.size() && (marked->hasFolderField || carriesFolder)) return result;
      result.folderBroken = marked->hasFolderField && !marked->folder;
      if (marked->folder) result.folder = std::string(*marked->folder);
      result.exitCode = marked->status;
      result.complete = true;
      snapshot.resize(begin);
      result.output = std::move(snapshot);
      return result;
    }
    pos = end;
    if (pos >= snapshot.size()) break;
  }
  // The mark at the end of a line that carries output: complete once a prompt (the
  // first non-empty line after it) follows.
  for (size_t pos = snapshot.find(mark); pos != std::string::npos; pos = snapshot.find(mark, pos + 1)) {
    auto [begin, end] = lineAt(pos);
    std::string_view marked = TrimAsciiSpaceView(std::string_view(snapshot.data() + begin, end - begin));
    size_t at = 0;
    if (!EndsWithMark(marked, mark, &at)) {
      pos = end;
      if (pos >= snapshot.size()) break;
      continue;
    }
    size_t next = end;
    while (next < snapshot.size()) {
      size_t lineEnd = snapshot.find('\n', next + 1);
      if (lineEnd == std::string::npos) lineEnd = snapshot.size();
      std::string_view candidate(snapshot.data() + next + 1, next + 1 <= lineEnd ? lineEnd - next - 1 : 0);
      if (next + 1 <= snapshot.size() && !candidate.empty()) {
        result.exitCode = ParseMarkLine(marked.substr(at), mark).value_or(0);
        result.prompt = std::string(candidate);
        result.complete = true;
        snapshot.resize(begin);
        result.output = std::move(snapshot);
        return result;
      }
      next = lineEnd;
    }
    return result;
  }
  return result;
}

RunResult ShellSession::Run(const std::string& command, const RunObserver* observer, CancelToken* token) {
  ensureUnixIdentity();
  return runInternal(command, true, observer, token);
}

std::string ShellSession::PreparedCommand(const std::string& command) {
  // Whether the session runs as root changes what sudo becomes: known before the first
  // command's approval, as Run would learn it.
  ensureUnixIdentity();
  return PrepareCommand(command, typeName_, isRoot_);
}

std::string ShellSession::WorkingFolder(CancelToken* token) {
  {
    std::lock_guard lock(markMu_);
    if (folder_) return *folder_;
  }
  RunResult r = runInternal(typeName_ == kShellCmd ? "cd" : "pwd", false, nullptr, token);
  if (!r.ok()) return {};
  {
    // The folder's name has a line break (which `pwd`'s output cannot tell from two
    // lines) or bytes the output's normalisation drops: no folder rather than a wrong
    // one.
    std::lock_guard lock(markMu_);
    if (folderUnreadable_) return {};
  }
  std::string dir = parsePwdOut(r.transcript);
  // A run that printed nothing leaves its "[Command]: " line; that is no folder.
  if (dir.starts_with(kCommandLabel)) return {};
  return dir;
}

void ShellSession::ensureUnixIdentity() {
  if (rootChecked_) return;
  rootChecked_ = true;
  if (IsWindowsKind(typeName_)) return;
  RunResult r = runInternal("id -u", false, nullptr);
  if (!r.ok()) return;
  for (const auto& line : SplitOutputLines(normalizeTerminalOutput(r.transcript))) {
    if (TrimAsciiSpaceView(line) == "0") {
      isRoot_ = true;
      return;
    }
  }
}

RunResult ShellSession::runInternal(const std::string& rawCommand, bool prepare, const RunObserver* observer,
                                    CancelToken* token) {
  const std::string command = prepare ? PrepareCommand(rawCommand, typeName_, isRoot_) : rawCommand;
  clearBuffer();
  forgetFolder();
  auto state = std::make_shared<ActiveRunState>();
  state->id = NewUUID();
  state->command = command;
  {
    std::lock_guard lock(activeMu_);
    active_ = state;
  }
  struct ClearActive {
    ShellSession* self;
    ~ClearActive() {
      std::lock_guard lock(self->activeMu_);
      self->active_.reset();
    }
  } clearActive{this};

  // Firing the token wakes the wait below at once.
  CancelCallbackGuard wakeOnCancel(token, [this] { wake(); });

  TranscriptBuilder transcript(command);
  const std::string mark = promptMark();
  const std::string echoed = MarkedCommandLine(typeName_, command, mark);
  if (token && token->Cancelled()) {  // nothing written, nothing to interrupt
    RunResult r;
    r.error = Error::Cancelled("命令已取消：" + command);
    return r;
  }
  // A dead shell shows up as a time-out or a lost reader, not as a write error.
  (void)writeInput(echoed + "\n", token);

  const ShellTimings timings = CurrentShellTimings();
  const auto timeout = std::chrono::seconds(timings.commandTimeoutSeconds);
  const int idleThreshold = timings.idleHintSeconds * 10;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto nextTick = start + kTick;

  int idleTicks = 0;
  uint64_t lastTickTotal = 0;
  int lastLoggedSecond = 0;
  std::string lastNotified;
  bool silentWaitReported = false;
  Clock::time_point lastOutputShown{};
  // Completion is looked for on every wake-up with new bytes, but only once the mark
  // has been seen in them (a cheap substring test of the new bytes).
  uint64_t scannedTotal = 0;
  bool markInBuffer = false;
  uint64_t parsedTotal = UINT64_MAX;
  // The display text is computed at most once per buffer state.
  uint64_t displayTotal = UINT64_MAX;
  std::string display, raw;
  uint64_t lastWakeSeq = 0;
  RunStats stats;
  Clock::time_point passStart;
  bool tickPass = false;
  struct StatsSaver {
    ShellSession* self;
    RunStats* stats;
    ~StatsSaver() {
      std::lock_guard lock(self->markMu_);
      self->lastStats_ = *stats;
    }
  } statsSaver{this, &stats};
  auto endPass = [&] {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - passStart).count();
    double& slot = tickPass ? stats.slowestTickMs : stats.slowestWakeMs;
    slot = std::max(slot, ms);
  };

  auto currentDisplay = [&](uint64_t total) -> const std::string& {
    if (total != displayTotal) {
      raw = snapshotBuffer();
      display = snapshotDisplayOutput(raw, command, promptMark(), echoed);
      displayTotal = total;
    }
    return display;
  };
  bool inputTyped = false;
  auto complete = [&](const ParsedOutput& parsed) {
    keepFolder(parsed, mark, inputTyped);
    {
      std::lock_guard lock(markMu_);
      prompt_ = parsed.prompt.empty() ? name_ + "> " : parsed.prompt;
    }
    RunResult r;
    // An empty command sends the mark alone, which reports the status of whatever ran
    // before it; the empty command itself ran nothing and succeeded.
    r.exitCode = command.empty() ? 0 : parsed.exitCode;
    r.transcript = transcript.finishResult(TrimAsciiSpaceView(parsed.output), r.exitCode);
    return r;
  };

  for (;;) {
    uint64_t total = 0, omitted = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, std::min(nextTick, deadline), [&] { return wakeSeq_ != lastWakeSeq; });
      lastWakeSeq = wakeSeq_;
      passStart = Clock::now();
      tickPass = false;
      total = buffer_.total();
      omitted = buffer_.omitted();
      if (total < scannedTotal) scannedTotal = 0;  // emptied by Interrupt
      if (total > scannedTotal) {
        if (!markInBuffer) markInBuffer = buffer_.ContainsSince(mark, scannedTotal);
        scannedTotal = total;
      }
    }

    if (token && token->Cancelled()) {
      endPass();
      abandonRunningCommand();
      RunResult r;
      r.error = Error::Cancelled("命令已取消：" + command);
      return r;
    }

    // Keyboard input, one entry per pass.
    std::optional<StdinSubmit> input;
    {
      std::lock_guard lock(activeMu_);
      if (!state->stdinCh.empty()) {
        input = std::move(state->stdinCh.front());
        state->stdinCh.pop_front();
      }
    }
    if (input) {
      transcript.flushOutputDelta(currentDisplay(total));
      transcript.addInput(input->line, input->isPassword);
      (void)writeInput(input->line + "\n", token);
      inputTyped = true;
      lastNotified.clear();
      silentWaitReported = false;
      idleTicks = 0;
      wake();  // look at the queue again
      endPass();
      continue;
    }

    if (markInBuffer && total != parsedTotal) {
      parsedTotal = total;
      ParsedOutput parsed = parseOutput();
      if (parsed.complete) {
        RunResult r = complete(parsed);
        endPass();
        return r;
      }
    }

    endPass();
    auto now = Clock::now();
    if (now >= deadline) {
      transcript.flushOutputDelta(currentDisplay(total));
      Error err = formatTimeoutError(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
      auto recovered = recoverShellAfterTimeout();
      if (!recovered) {
        ColorPrintf(Color::kRed, "[shell] 超时后恢复失败: {} (命令: {})\n", recovered.error().message(), command);
        err = Error::Timeout(err.message() + "；" + recovered.error().message());
      } else {
        ColorPrintf(Color::kRed, "[shell] 超时后 shell 已恢复，可继续执行下一条命令\n");
      }
      RunResult r;
      r.exitCode = -1;
      r.transcript = transcript.formatResult(-1, err);
      r.error = std::move(err);
      return r;
    }
    if (now < nextTick) continue;
    nextTick += kTick;
    if (nextTick <= now) nextTick = now + kTick;
    ++stats.ticks;
    tickPass = true;
    struct TickTimer {
      std::function<void()> done;
      ~TickTimer() { done(); }
    } tickTimer{endPass};

    // ---- one tick ----
    if (!readerAlive_) {
      RunResult r;
      r.error = Error("终端输出读取已断开");
      return r;
    }
    if (total == lastTickTotal) {
      ++idleTicks;
    } else {
      idleTicks = 0;
      lastTickTotal = total;
    }
    if (!observer && idleTicks > 0) {
      int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
      if (secs >= 8 && secs % 8 == 0 && secs != lastLoggedSecond) {
        lastLoggedSecond = secs;
        ColorPrintf(Color::kRed, "[shell] 命令已执行 {}s...\n", secs);
      }
    }
    // Every tick flushes the display into the transcript, so a progress line that keeps
    // changing shows its states. Once the middle of the output has been left out,
    // intermediate displays are no longer extensions of each other; they stay out of
    // the transcript so it is bounded too (the final output is still flushed at the
    // end), and the display is then only worked out for the waiting check.
    if (idleTicks == 0 && observer && observer->OnOutput && now - lastOutputShown >= kRunOutputInterval) {
      lastOutputShown = now;
      observer->OnOutput(currentDisplay(total));
    }
    if (omitted != 0 && idleTicks == 0) continue;
    const std::string& shown = currentDisplay(total);
    if (omitted == 0) transcript.flushOutputDelta(shown);
    if (idleTicks == 0) continue;
    WaitingCheck check;
    check.observer = observer;
    check.runId = state->id;
    check.command = command;
    check.display = shown;
    check.raw = raw;
    check.mark = mark;
    check.echoed = echoed;
    check.idleTicks = idleTicks;
    check.thresholdTicks = idleThreshold;
    check.unreadBytes = static_cast<size_t>(std::min<uint64_t>(total, SIZE_MAX));
    check.idleHintSeconds = timings.idleHintSeconds;
    notifyWaitingIfNeeded(check, lastNotified);
    notifySilentWaitIfNeeded(
        check, [&] { return commandReadsStdin() && !outputPendingSince(total); }, silentWaitReported);
  }
}

bool ShellSession::commandReadsStdin() const {
  const int pid = commandProcessId();
  if (pid <= 0) return false;
  std::optional<uint64_t> pipe;
  {
    std::lock_guard io(ioMu_);
    pipe = platform::PipeIdentity(stdin_.get());
  }
  return pipe && platform::ProcessTreeReadsPipe(pid, *pipe);
}

// A shell that has printed the end mark and gone back to reading its own input looks,
// in /proc, like a command waiting for input; the mark is written before that read, so
// output this pass has not seen (in the buffer, or still in the pipe) means the command
// may have ended and the run is not waiting.
bool ShellSession::outputPendingSince(uint64_t seen) const {
  {
    std::lock_guard lock(mu_);
    if (buffer_.total() != seen) return true;
  }
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard io(ioMu_);
    reader = reader_;
  }
  return reader && reader->stream.Pending() > 0;
}

Status ShellSession::SubmitStdin(const std::string& interactiveId, const std::string& line, bool isPassword) {
  std::string text = line;
  {
    std::lock_guard lock(activeMu_);
    if (!active_ || active_->id != interactiveId) return Fail("当前没有等待输入的命令");
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.empty()) return Fail("输入不能为空");
    if (active_->stdinCh.size() >= kStdinQueueSize) return Fail("终端输入繁忙，请稍后重试");
    active_->stdinCh.push_back(StdinSubmit{std::move(text), isPassword});
  }
  wake();
  return {};
}

void ShellSession::interruptShell() {
  {
    std::lock_guard io(ioMu_);
    if (!stdin_) return;
  }
  // First, so that the command's own end (and its mark line) comes out before the
  // buffer is emptied below rather than into a later run.
  interruptRunningCommand();
  for (int i = 0; i < 3; ++i) {
    (void)writeInput("\x03");
    std::this_thread::sleep_for(milliseconds(100));
  }
  (void)writeInput("\n");
}

void ShellSession::Interrupt() {
  forgetFolder();
  interruptShell();
  clearBuffer();
}

void ShellSession::abandonRunningCommand() {
  interruptShell();
  // The interrupted command's remains (its last output, its mark line, the shell's
  // complaint about the interrupt bytes as a command line) come out before this fresh
  // mark and are dropped with it. A command that ignores the interrupt keeps the shell
  // busy; the fresh mark still keeps its late mark line from completing a later run.
  if (!tryEmitMarkSync(kCancelResync)) clearBuffer();
}

bool ShellSession::waitShellReady(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  uint64_t seq = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, std::min(Clock::now() + kReadyTick, deadline), [&] { return wakeSeq_ != seq; });
      seq = wakeSeq_;
    }
    std::string snap = snapshotBuffer();
    std::string mark = promptMark();
    if (MarkLineSeen(snap, mark)) return true;
    ParsedOutput parsed = parseMarkedOutput(typeName_, snap, mark);
    if (parsed.complete && !TrimAsciiSpaceView(parsed.prompt).empty()) return true;
    if (!readerAlive_ || Clock::now() >= deadline) return false;
  }
}

bool ShellSession::tryEmitMarkSync(milliseconds timeout) {
  forgetFolder();
  clearBuffer();
  std::string mark = RandPromptMark();
  {
    std::lock_guard lock(markMu_);
    promptMark_ = mark;
  }
  (void)writeInput(MarkEchoCommand(typeName_, mark) + "\n");
  if (!waitShellReady(timeout)) return false;
  clearBuffer();
  return true;
}

Status ShellSession::recoverShellAfterTimeout() {
  {
    std::lock_guard io(ioMu_);
    if (!stdin_) return Fail("stdin 不可用");
  }
  interruptShell();
  std::this_thread::sleep_for(milliseconds(300));
  if (tryEmitMarkSync(kRecoverWait)) return {};
  if (hardReset_) {
    auto reset = hardReset_();
    if (!reset) return std::unexpected(Error::Wrap("超时后 shell 硬重置失败: ", reset.error()));
    return {};
  }
  return Fail("超时后 shell 未在 8s 内恢复就绪（建议重新连接终端）");
}

}  // namespace qmt
