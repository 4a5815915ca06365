/*
 * Converts a command's run details to and from JSON, and cuts a transcript down to the short
 * output tail a runbook keeps. For the tail, the output is first separated from the command and
 * status lines, then typed lines are swapped for placeholders, and only then is the text limited
 * by lines and bytes. The functions share no state and work on their arguments alone.
 */
#include "agent/command_run.h"

#include <fmt/format.h>

#include "shell/output.h"

namespace qmt {

using nlohmann::ordered_json;

ordered_json ToJson(const CommandRun& run) {
  ordered_json j = ordered_json::object();
  j["how"] = run.how;
  j["command"] = run.command;
  // Tests whether a code is present, not its value, so exit code 0 is written. A duration of 0 is
  // left out and reads back as the default 0.
  if (run.exitCode) j["exit_code"] = *run.exitCode;
  if (run.durationMs != 0) j["duration_ms"] = run.durationMs;
  if (!run.workDir.empty()) j["work_dir"] = run.workDir;
  if (!run.inputs.empty()) j["inputs"] = run.inputs;
  if (!run.outputTail.empty()) j["output_tail"] = run.outputTail;
  return j;
}

// A missing or null key keeps the field's default, and unknown keys are ignored. The first key of
// a wrong type ends the read with an error that names it.
Result<CommandRun> CommandRunFromJson(const ordered_json& j) {
  if (!j.is_object()) return Fail(Error::Invalid("command_run: expected an object"));
  CommandRun run;
  auto wrong = [](const char* key) { return Fail(Error::Invalid(fmt::format("command_run: \"{}\" has the wrong type", key))); };
  // Returns false only for a value of the wrong type; an absent or null key counts as success and
  // leaves `out` alone.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("how", run.how)) return wrong("how");
  if (!text("command", run.command)) return wrong("command");
  if (!text("work_dir", run.workDir)) return wrong("work_dir");
  if (!text("output_tail", run.outputTail)) return wrong("output_tail");
  if (auto it = j.find("exit_code"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return wrong("exit_code");
    run.exitCode = it->get<int>();
  }
  if (auto it = j.find("duration_ms"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return wrong("duration_ms");
    run.durationMs = it->get<int64_t>();
  }
  if (auto it = j.find("inputs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return wrong("inputs");
    for (const auto& e : *it) {
      if (!e.is_string()) return wrong("inputs");
      run.inputs.push_back(e.get<std::string>());
    }
  }
  return run;
}

namespace {

// The output part of a transcript: after the "[Command]: " line and its blank line,
// before the final "\n\n[Finished]" status. The whole text when it is no transcript.
std::string_view transcriptOutput(std::string_view transcript) {
  const std::string head = std::string(kCommandLabel) + ": ";
  if (!transcript.starts_with(head)) return transcript;
  size_t start = transcript.find('\n');
  if (start == std::string_view::npos) return {};
  const std::string tail = "\n\n" + std::string(kFinishedLabel);
  // Searches from the end, so output that happens to contain the same marker is not cut at that
  // earlier place.
  size_t end = transcript.rfind(tail);
  if (end == std::string_view::npos || end < start) end = transcript.size();
  // The blank line after the command line.
  start = transcript.find_first_not_of('\n', start);
  // True when the command printed nothing. For "[Command]: ls\n\n[Finished]" both start and end
  // are 13, then skipping the newlines moves start to 15, past end.
  if (start == std::string_view::npos || start >= end) return {};
  return transcript.substr(start, end - start);
}

// A password line as the transcript writes it: "> " and one "*" per code point.
std::string maskedLine(const TypedLine& t) {
  std::string out = "> ";
  if (!t.isPassword) return out + t.line;
  for (char c : t.line) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" yields one "*".
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out.push_back('*');
  }
  return out;
}

}  // namespace

// Replacing comes before cutting because typed lines are matched in order from the start of the
// output; an answer above the kept tail must still be counted off.
std::string RunbookOutputTail(std::string_view transcript, const std::vector<TypedLine>& typed) {
  std::string_view output = transcriptOutput(transcript);
  std::vector<std::string> lines;
  size_t next = 0;  // the typed line to look for next
  size_t pos = 0;
  while (pos <= output.size() && !output.empty()) {
    size_t nl = output.find('\n', pos);
    std::string line(output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Only the next unmatched answer is compared, so two equal answers replace two separate lines,
    // one each.
    if (next < typed.size() && line == maskedLine(typed[next])) {
      line = std::string(typed[next].isPassword ? kTypedPasswordLine : kTypedTextLine);
      ++next;
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string::npos) lines.pop_back();
  // With 45 lines, first is 5 and the last 40 are kept.
  size_t first = lines.size() > kOutputTailLines ? lines.size() - kOutputTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out.push_back('\n');
    out += lines[i];
  }
  if (out.size() > kOutputTailBytes) {
    // Drops bytes from the front: 9000 bytes lose 808 to leave 8192, before the cut moves on to a
    // line start.
    out.erase(0, out.size() - kOutputTailBytes);
    // Cut at a line start, so no half line (or half code point) is kept.
    if (auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  }
  return out;
}

// Keeps just the kind of each answer, in typing order; the typed text itself is not copied.
std::vector<std::string> TypedInputKinds(const std::vector<TypedLine>& typed) {
  std::vector<std::string> kinds;
  for (const auto& t : typed) kinds.emplace_back(t.isPassword ? kTypedPassword : kTypedText);
  return kinds;
}

}  // namespace qmt
