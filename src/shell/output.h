#pragma once
// Output normalisation, display filters, waiting detection and run transcripts of the
// shell sessions.
//
// The session core collects raw bytes from a pipe or SSH channel (code pages, stray
// UTF-16, carriage returns, terminal escape sequences, the echo of the command line and
// the end-mark machinery all mixed in). These functions turn those bytes into clean
// text, pick from a half-finished command the part worth showing, decide when a silent
// command waits for keyboard input, and build the transcript a run returns.
//
// Every function here is a pure text function except notifyWaitingIfNeeded, which
// calls the run's observer or writes to the console log. All of them are linear in the
// size of their input (they run at every 100 ms tick over the kept output of a run,
// which the session core bounds), and none of them fails.
//
// Terms used below:
//   raw     the session's buffer snapshot (already normalised once);
//   mark    the session's current end mark (see end_mark.h; the printed mark line may
//           carry the exit status and the shell's folder, "<mark>:<status>" or
//           "<mark>:<status>:<folder>:<mark>", and is filtered exactly like the bare
//           mark, as is any piece of it a read boundary or a line break in the folder
//           leaves);
//   echoed  the whole line the core wrote for the run (command, separator, mark
//           command), which some shells echo back.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "shell/shell.h"

namespace qmt {

// ---- Normalisation -------------------------------------------------------------

// Up to 3 bytes: unchanged. When at least length/8 (rounded down) of the bytes are
// zero, every zero byte is removed (UTF-16 text written into the pipe becomes readable
// ASCII); otherwise unchanged.
std::string stripUTF16NullBytes(std::string_view bytes);

// A piece of output that is UTF-16LE text as a whole, decoded to UTF-8; none for any
// other piece. wsl.exe writes its own messages ("no installed distributions", in the
// user's language) in UTF-16LE into the same pipe as the Linux shell's UTF-8, each
// message in a write of its own. A piece counts as UTF-16LE when its length is even,
// some code unit is an ASCII character (its high byte zero: a line break, a blank), no
// unit is NUL and its surrogates pair up. UTF-8 and ASCII output never holds a zero
// byte, so it is never taken for UTF-16; a piece that mixes both is left to
// stripUTF16NullBytes.
std::optional<std::string> DecodeUtf16leChunk(std::string_view bytes);

// stripUTF16NullBytes; invalid UTF-8 dropped (each invalid byte removed, nothing put
// in its place); "\r\n" -> "\n", then every other "\r" -> "\n"; every terminal escape
// sequence removed:
//   \x1b\[[0-9;?=>]*[a-zA-Z] | \x1b\][^\x07]*\x07 | \x1b\][^\x1b]*\x1b\\ | \x1b[^[\]()]
std::string normalizeTerminalOutput(std::string_view bytes);

// ---- Final output of cmd and PowerShell runs ------------------------------------

// The raw lines that survive, in order, joined with "\n" and trimmed. A line is dropped
// when it is blank; begins with the (non-empty) prompt line; trimmed, contains the
// mark; trimmed, begins with "> Write-Output " or "Write-Output "; or is the last line
// of all and contains ">".
std::string cleanPowerShellOutput(const std::vector<std::string>& lines, std::string_view promptLine,
                                  std::string_view mark);

// ---- Display filters ---------------------------------------------------------------

// Leading and trailing blank (white-space only) lines removed.
std::vector<std::string> trimLines(std::vector<std::string> lines);

// Strict display filter: drops the echo of the command and of the echoed line and every
// line that mentions the mark machinery (including output lines that end with the mark
// because the output had no final line break); keeps inner blank lines. Both filters
// also drop a last line that ends in a mark cut by a read boundary (the mark's first
// six or more characters, or the mark and ":" before the status has arrived), which
// would otherwise reach the transcript once and the finished output again.
std::string extractPartialOutput(std::string_view raw, std::string_view command, std::string_view mark,
                                 std::string_view echoed);

// Loose display filter, for when the strict one leaves nothing: drops blank lines, the
// echo, the mark line itself (or any piece of it that begins with the mark), the end of
// a mark line's folder field left on a line of its own (":" and the mark at its end) and
// the mark commands, but keeps lines that merely end with or mention the mark.
std::string extractPartialOutputLoose(std::string_view raw, std::string_view command, std::string_view mark,
                                      std::string_view echoed);

// The strict result when not blank, else the loose result when not blank, else "".
std::string snapshotDisplayOutput(std::string_view raw, std::string_view command, std::string_view mark,
                                  std::string_view echoed);

// ---- Transcript ---------------------------------------------------------------------

inline constexpr std::string_view kCommandLabel = "[Command]";
inline constexpr std::string_view kFinishedLabel = "[Finished]";

// The transcript of one run: the prepared command, everything shown (output pieces and
// typed inputs, one per line) and the final status line. Not thread-safe: one builder
// per run, used by the run's own thread.
class TranscriptBuilder {
 public:
  explicit TranscriptBuilder(std::string command) : command_(std::move(command)) {}

  // Adds what `display` (the display text of the whole run so far) shows beyond the
  // last flushed display: only the grown tail when it extends the last one, else the
  // whole display again. Trailing blanks and line ends of `display` are ignored; an
  // empty or unchanged display adds nothing.
  void flushOutputDelta(std::string_view display);

  // Adds "> " and the line (a password as one "*" per code point) and a line break;
  // the next display is then added in full.
  void addInput(std::string_view line, bool isPassword);

  // "[Command]: <command>\n\n[<output>\n\n]<status>" where status is
  // "[Finished] Exit Code: <code>" without an error and "[Finished]: <error text>"
  // with one. The output part is left out when the output text (trailing "\n" cut) is
  // empty.
  std::string formatResult(int exitCode, const std::optional<Error>& error = std::nullopt) const;

  // flushOutputDelta(finalDisplay) then formatResult(exitCode), built in one piece: each
  // byte of the final display is copied once, straight into the result, and is not
  // kept for a next delta (the builder is spent: only for the end of a run).
  std::string finishResult(std::string_view finalDisplay, int exitCode);

  const std::string& command() const { return command_; }
  const std::string& outputText() const { return out_; }
  const std::string& lastDisplay() const { return lastDisplay_; }

 private:
  // Appends to `out` (which ends with what was added so far) what `display` adds beyond
  // `last`: the rule of flushOutputDelta. False when it adds nothing.
  static bool appendDelta(std::string& out, std::string_view last, std::string_view display);

  std::string command_;
  std::string out_;
  std::string lastDisplay_;
};

// A duration as the time-out texts write it: "0s", "1.5s", "30s", "1m30s", "2m0s",
// "1h0m0s"; below one second "ms", "µs" and "ns" units ("500ms").
std::string FormatDuration(std::chrono::nanoseconds duration);

// "命令超时（<duration>）", for example 命令超时（30s）.
Error formatTimeoutError(std::chrono::nanoseconds duration);

// ---- Waiting detection --------------------------------------------------------------

// True when the lower-cased text contains "password:" or "passphrase", or the text
// contains "密码", or a line of it that mentions "password" ends with ":" (sudo's
// "[sudo] password for alice:", git's "Password for 'https://host':").
bool passwordLikePrompt(std::string_view text);

// `display` when not blank; else the loose filter's result when not blank; else the
// whole raw text normalised and trimmed.
std::string resolveWaitingDisplay(std::string_view display, std::string_view raw, std::string_view command,
                                  std::string_view mark, std::string_view echoed);

// Everything notifyWaitingIfNeeded looks at during one tick of a run.
struct WaitingCheck {
  const RunObserver* observer = nullptr;  // may be null
  std::string_view runId;                 // the run's interactive id
  std::string_view command;               // the prepared command
  std::string_view display;               // this tick's display text
  std::string_view raw;                   // this tick's buffer snapshot
  std::string_view mark;                  // the session's current end mark
  std::string_view echoed;                // the line written for the run
  int idleTicks = 0;                      // ticks without new output
  int thresholdTicks = 0;                 // command_idle_hint x 10
  size_t unreadBytes = 0;                 // bytes in the session buffer
  int idleHintSeconds = 3;                // for the console line; below 1 prints 3
};

// Reports a command that seems to wait for input, once per waiting text:
//   nothing while idleTicks < thresholdTicks or unreadBytes < 1;
//   the waiting text is resolveWaitingDisplay; empty or equal to *lastNotified: nothing;
//   hint "password" when passwordLikePrompt(text), else "idle";
//   an observer with OnWaiting gets WaitingEvent{runId, command, text, hint}; an
//   observer without OnWaiting gets nothing; no observer: the console log gets
//   "[shell] <n>s 无新输出，当前内容：" in yellow and the text in cyan;
//   in each of these three cases the text becomes *lastNotified.
// Returns true when the text was reported (in any of the three ways).
bool notifyWaitingIfNeeded(const WaitingCheck& check, std::string& lastNotified);

// The wait the output cannot show: a command that reads input without printing
// anything (bash's `read -s -p` prompts only on a terminal, `cat` prints nothing).
// Once idleTicks reaches thresholdTicks and notifyWaitingIfNeeded has no text to show,
// `readsInput` (a look at the process table) decides, at the threshold and then once
// every ten ticks. Reported once until *reported is cleared (when a line is typed),
// in the three ways above, with the display text as the partial output and its hint
// ("idle" when there is none). Returns true when it reported.
bool notifySilentWaitIfNeeded(const WaitingCheck& check, const std::function<bool()>& readsInput, bool& reported);

}  // namespace qmt
