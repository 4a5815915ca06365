// Shell output as the session core sees it at every tick: normalisation, the display
// filters, completion by the end mark for each family of shells, the waiting text and
// the transcript.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/text.h"
#include "shell/output.h"
#include "shell/session.h"

using namespace qmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* kKinds[] = {"bash", "cmd", "pwsh", "powershell", "wsl", "ssh"};
  const std::string kind = kKinds[in.ConsumeIntegralInRange<int>(0, 5)];
  const bool fixedMark = in.ConsumeBool();
  const std::string command = in.ConsumeRandomLengthString(512);
  // Marks are the session's own ("BOTEND" and the clock in nanoseconds).
  const std::string mark =
      fixedMark ? std::string("BOTEND1734567890123456789") : "BOTEND" + std::to_string(in.ConsumeIntegral<std::uint64_t>());
  const std::string typedLine = in.ConsumeRandomLengthString(64);
  const std::string raw = in.ConsumeRemainingBytesAsString();
  const std::string echoed = command + " ; echo '" + mark + "'";

  const std::string normalized = normalizeTerminalOutput(raw);
  (void)stripUTF16NullBytes(raw);
  const std::string display = snapshotDisplayOutput(normalized, command, mark, echoed);
  (void)extractPartialOutput(normalized, command, mark, echoed);
  (void)extractPartialOutputLoose(normalized, command, mark, echoed);
  const std::string waiting = resolveWaitingDisplay(display, normalized, command, mark, echoed);
  (void)passwordLikePrompt(waiting);

  ParsedOutput parsed = parseMarkedOutput(kind, normalized, mark);
  std::vector<std::string> lines = SplitText(normalized, "\n");
  if (!lines.empty()) (void)cleanPowerShellOutput(lines, lines.back(), mark);
  (void)trimLines(lines);

  TranscriptBuilder transcript(command);
  for (std::size_t cut = 0; cut <= display.size(); cut += 1 + display.size() / 4) {
    transcript.flushOutputDelta(std::string_view(display).substr(0, cut));
  }
  transcript.addInput(typedLine, fixedMark);
  transcript.flushOutputDelta(parsed.output);
  (void)transcript.formatResult(parsed.exitCode);
  return 0;
}
