/*
 * Turns the command records of a task into numbered steps and writes them as Markdown or as a bash
 * script that replays them. RunbookSteps builds the steps, SelectRunbookSteps cuts a range, and
 * the two renderers take a Runbook holding the chosen steps. ParseRunbookMarkdown reads the
 * Markdown back, and also accepts Markdown written elsewhere, where shell blocks become steps.
 * Renderer and parser share the headings, item names and phrases, so a change to one of these
 * needs the same change on the other side.
 */
#include "agent/runbook.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "agent/text_util.h"
#include "shell/shell.h"

namespace qmt {

namespace {

// How a step came to run, as the Markdown says it (and reads it back).
struct HowText {
  std::string_view how;
  std::string_view text;
};
// Searched in both directions, so the texts must stay distinct, and changing one means that
// Markdown saved earlier no longer maps back to its value.
constexpr HowText kHowTexts[] = {
    {RunHow::kApproved, "approved by the user"},
    {RunHow::kUnasked, "run without asking"},
    {RunHow::kRejected, "rejected by the user, not run"},
    {RunHow::kTerminated, "the user ended the run here, not run"},
    {RunHow::kManual, "run by hand"},
    {RunHow::kReplayed, "replayed from a runbook"},
};

std::string_view howText(std::string_view how) {
  for (const auto& h : kHowTexts) {
    if (h.how == how) return h.text;
  }
  // An unknown value passes through unchanged here and in howFromText, so it survives a round
  // trip. The result may then point into the caller's string.
  return how;
}

std::string howFromText(std::string_view text) {
  for (const auto& h : kHowTexts) {
    if (h.text == text) return std::string(h.how);
  }
  return std::string(text);
}

// The fence language of a kind's commands, and the kind a fence language stands for
// in Markdown that was not written here.
std::string_view fenceLanguage(std::string_view kind) {
  if (IsPowerShellKind(kind)) return "powershell";
  if (kind == kShellCmd) return "bat";
  return "bash";
}

bool isShellLanguage(std::string_view lang) {
  static constexpr std::string_view kLangs[] = {"bash", "sh",   "shell", "zsh",        "console",
                                                "ps1",  "pwsh", "bat",   "powershell", "cmd"};
  return std::find(std::begin(kLangs), std::end(kLangs), lang) != std::end(kLangs);
}

// Empty for bash and its relatives: fenceLanguage writes "bash" for several kinds, so the fence
// cannot tell which one it was. In rendered Markdown the "Shell" item carries the exact kind.
std::string kindOfLanguage(std::string_view lang) {
  if (lang == "powershell" || lang == "ps1" || lang == "pwsh") return std::string(kShellPowerShell);
  if (lang == "bat" || lang == "cmd") return std::string(kShellCmd);
  return {};
}

size_t longestRun(std::string_view text, char c) {
  size_t best = 0, run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A fence no line of `text` can close.
std::string fenceFor(std::string_view text) { return std::string(std::max<size_t>(3, longestRun(text, '`') + 1), '`'); }

// An inline code span holding `text` whatever backticks it has.
std::string codeSpan(std::string_view text) {
  std::string ticks(longestRun(text, '`') + 1, '`');
  // A backtick at the edge would merge with the delimiter, and a space at the edge would be taken
  // for padding, so both get an extra space that fromCodeSpan removes. The text `x` becomes `` `x`
  // ``.
  bool pad = text.starts_with('`') || text.ends_with('`') || text.starts_with(' ') || text.ends_with(' ');
  std::string out = ticks;
  if (pad) out.push_back(' ');
  out += text;
  if (pad) out.push_back(' ');
  return out + ticks;
}

std::string fromCodeSpan(std::string_view value) {
  size_t n = 0;
  while (n < value.size() && value[n] == '`') ++n;
  // Without a matching run of backticks at both ends the value is not a span and is taken as it
  // stands, which lets hand-written items leave the backticks out.
  if (n == 0 || value.size() < 2 * n || value.substr(value.size() - n) != std::string(n, '`')) {
    return std::string(value);
  }
  std::string_view inner = value.substr(n, value.size() - 2 * n);
  if (inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ' &&
      inner.find_first_not_of(' ') != std::string_view::npos) {
    inner = inner.substr(1, inner.size() - 2);
  }
  return std::string(inner);
}

std::string oneLine(std::string_view text) { return TrimSpace(CommentText(text)); }

// The views point into text, which must outlive them. A final line feed yields one more empty
// line, and an empty text yields one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The whole text must be a number that fits an int. "none (timed out or stopped)" therefore gives
// no value, which is how a missing exit status is read back.
std::optional<int> parseInt(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string rangeText(const Runbook& book) {
  if (book.steps.empty()) return "no steps";
  return fmt::format("steps {}–{} of {}", book.steps.front().number, book.steps.back().number, book.total);
}

// An absent exit status does not equal 0, so a command that timed out or was stopped is not
// replayed.
bool replayable(const RunbookStep& s) { return s.run.ran() && s.run.exitCode == 0; }

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Keeps text on one line by turning control characters into spaces. In the script a line feed
// inside a comment would end it, and the rest would run as a command.
std::string CommentText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass for control characters without
    // this cast.
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return out;
}

// A run of other characters becomes a single dash, and dashes at the start and end are dropped:
// "Fix: disk  full!" gives "Fix-disk-full". A title with no ASCII letter, digit or underscore
// gives "runbook".
std::string RunbookFileName(std::string_view title, std::string_view extension) {
  std::string name;
  for (char c : title) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      name.push_back(c);
    } else if (!name.empty() && name.back() != '-') {
      name.push_back('-');
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.size() > 80) name.resize(80);
  if (name.empty()) name = "runbook";
  return name + std::string(extension);
}

// Walks the records in order, remembering the last answer's text until a command takes it. Records
// without readable run data get no number, so the numbers run from 1 without gaps.
std::vector<RunbookStep> RunbookSteps(const std::vector<TaskMessageRecord>& records) {
  std::vector<RunbookStep> steps;
  std::string explanation;  // the answer's words, given to its first command
  for (const auto& r : records) {
    // A new question or a final result ends the exchange, so earlier words must not be attached to
    // a later command.
    if (r.MsgType == MsgType::kUser || r.MsgType == MsgType::kResult) {
      explanation.clear();
      continue;
    }
    if (r.MsgType == MsgType::kAssistant) {
      explanation = TrimSpace(r.Content);
      continue;
    }
    if (!r.AiMeta || !r.AiMeta->CommandRunMeta.is_object()) continue;
    auto run = CommandRunFromJson(r.AiMeta->CommandRunMeta);
    if (!run) continue;
    RunbookStep step;
    step.number = static_cast<int>(steps.size()) + 1;
    step.shellKind = r.ShellType;
    step.shellName = r.ShellName;
    step.run = std::move(*run);
    // The exchange empties the text, so only the first command after an answer carries it. Manual
    // and replayed runs neither take it nor clear it; it waits for the next command of the agent.
    if (step.run.how != RunHow::kManual && step.run.how != RunHow::kReplayed) step.explanation = std::exchange(explanation, {});
    steps.push_back(std::move(step));
  }
  return steps;
}

// Both ends are inclusive and 0 leaves an end open: of five steps, from 4 to 0 gives steps 4 and
// 5. A negative bound or a range that matches nothing is an error, and chosen steps keep their
// original numbers.
Result<std::vector<RunbookStep>> SelectRunbookSteps(const std::vector<RunbookStep>& steps, int from, int to) {
  if (steps.empty()) return Fail(Error::NotFound(std::string(kRunbookNoStepsText)));
  int first = from > 0 ? from : 1;
  int last = to > 0 ? to : steps.back().number;
  std::vector<RunbookStep> out;
  for (const auto& s : steps) {
    if (s.number >= first && s.number <= last) out.push_back(s);
  }
  if (from < 0 || to < 0 || out.empty()) return Fail(Error::Invalid(std::string(kRunbookRangeText)));
  return out;
}

std::string RenderRunbookMarkdown(const Runbook& book) {
  std::string out = fmt::format("# Runbook: {}\n\n", oneLine(book.title).empty() ? "task" : oneLine(book.title));
  out += fmt::format("Task {}, {}.\n", codeSpan(book.taskId), rangeText(book));
  for (const auto& s : book.steps) {
    out += fmt::format("\n## Step {}\n\n", s.number);
    if (!s.explanation.empty()) {
      // An empty line still gets its ">", which keeps the quotation in one piece and lets the
      // parser restore the blank line.
      for (auto line : splitLines(s.explanation)) out += line.empty() ? ">\n" : fmt::format("> {}\n", line);
      out += "\n";
    }
    std::string fence = fenceFor(s.run.command);
    out += fmt::format("{}{}\n{}\n{}\n\n", fence, fenceLanguage(s.shellKind), s.run.command, fence);
    if (!s.shellKind.empty()) out += fmt::format("- Shell: {}\n", codeSpan(s.shellKind));
    if (!s.shellName.empty()) out += fmt::format("- Host: {}\n", codeSpan(s.shellName));
    if (!s.run.workDir.empty()) out += fmt::format("- Folder: {}\n", codeSpan(s.run.workDir));
    out += fmt::format("- How: {}\n", howText(s.run.how));
    // A rejected step never ran, so it has no status or duration to show.
    if (s.run.ran()) {
      out += s.run.exitCode ? fmt::format("- Exit status: {}\n", *s.run.exitCode)
                            : std::string("- Exit status: none (timed out or stopped)\n");
      out += fmt::format("- Duration: {} ms\n", s.run.durationMs);
    }
    if (!s.run.inputs.empty()) {
      std::string kinds;
      for (const auto& k : s.run.inputs) kinds += (kinds.empty() ? "" : ", ") + k;
      out += fmt::format("- Typed input: {}\n", kinds);
    }
    if (!s.run.outputTail.empty()) {
      std::string outFence = fenceFor(s.run.outputTail);
      // The language "text" matters: the parser takes shell languages for commands, so this block
      // is read as output instead.
      out += fmt::format("\nOutput (last lines):\n\n{}text\n{}\n{}\n", outFence, s.run.outputTail, outFence);
    }
  }
  return out;
}

// Steps that succeeded are written as live commands, the others as comments only. Commands run in
// the script's own shell, so a changed folder or variable carries over to later steps.
Result<std::string> RenderRunbookScript(const Runbook& book) {
  for (const auto& s : book.steps) {
    // Only steps to be replayed count: a failed Windows command ends up in a comment and does not
    // block the script.
    if (replayable(s) && IsWindowsKind(s.shellKind)) return Fail(Error::Invalid(std::string(kRunbookScriptKindText)));
  }
  std::string out = "#!/usr/bin/env bash\n";
  out += fmt::format("# Runbook: {}\n", oneLine(book.title));
  out += fmt::format("# Task {}, {}.\n", oneLine(book.taskId), rangeText(book));
  out +=
      "# Replays the commands that succeeded, in order and in this one shell, and stops at\n"
      "# the first step whose exit status differs from the recorded one. RUNBOOK_DIR, when\n"
      "# set, is the folder to start in instead of the first step's.\n\n"
      "runbook_check() {\n"
      "  if [ \"$2\" -ne \"$3\" ]; then\n"
      "    printf 'Step %s exited with status %s; the recorded status is %s. Stopping.\\n' \"$1\" \"$2\" \"$3\" >&2\n"
      "    if [ \"$2\" -ne 0 ]; then exit \"$2\"; fi\n"
      "    exit 1\n"
      "  fi\n"
      "}\n\n";
  // Takes the folder of the first step that will be replayed, not of the first step listed, since
  // the latter may be present only as a comment.
  auto first = std::find_if(book.steps.begin(), book.steps.end(), [](const RunbookStep& s) { return replayable(s); });
  if (first != book.steps.end() && !first->run.workDir.empty()) {
    out += fmt::format("runbook_dir={}\n", ShellQuote(first->run.workDir));
    out += "cd -- \"${RUNBOOK_DIR:-$runbook_dir}\" || exit 1\n";
  } else {
    out += "if [ -n \"${RUNBOOK_DIR:-}\" ]; then cd -- \"$RUNBOOK_DIR\" || exit 1; fi\n";
  }
  int replayed = 0;
  for (const auto& s : book.steps) {
    std::string where = s.run.workDir.empty() ? "" : fmt::format(", in {}", CommentText(s.run.workDir));
    std::string host = s.shellKind == kShellSSH ? fmt::format(" on {}", CommentText(s.shellName)) : "";
    if (!replayable(s)) {
      // Three cases: never run, which gives the reason from howText; ended with another status; or
      // ran without leaving a status.
      std::string why = !s.run.ran()           ? std::string(howText(s.run.how))
                        : s.run.exitCode ? fmt::format("exited with status {}", *s.run.exitCode)
                                               : std::string("did not finish");
      out += fmt::format("\n# Step {}{}: {}; not replayed:\n", s.number, host, CommentText(why));
      // A command of several lines needs the comment sign on each of them, or its later lines
      // would run.
      for (auto line : splitLines(s.run.command)) out += fmt::format("#   {}\n", CommentText(line));
      continue;
    }
    ++replayed;
    out += fmt::format("\n# Step {}{}: {}{}\n", s.number, host, CommentText(howText(s.run.how)), where);
    if (!s.run.inputs.empty()) {
      bool password = std::find(s.run.inputs.begin(), s.run.inputs.end(), kTypedPassword) != s.run.inputs.end();
      out += fmt::format("# It asks for {}: type it when asked.\n", password ? "a password" : "typed input");
    }
    out += s.run.command + "\n";
    // Must follow the command directly, because $? holds the status of the last command only. The
    // expected status is 0, as replayable admits nothing else.
    out += fmt::format("runbook_check {} $? 0\n", s.number);
  }
  out += fmt::format("\necho {}\n", ShellQuote(fmt::format("Runbook done: {} steps ran as recorded.", replayed)));
  return out;
}

// Reads line by line with a current step as state: a heading opens it, quoted lines gather its
// explanation, the first shell block becomes its command, and the items and output after that fill
// in the run. Text outside these forms is ignored.
Result<std::vector<RunbookStep>> ParseRunbookMarkdown(std::string_view markdown) {
  std::vector<RunbookStep> steps;
  RunbookStep* current = nullptr;
  bool hasCommand = false;   // the current step has its command
  bool wantOutput = false;   // an "Output" line was seen in the current step
  std::vector<std::string> explanation;
  auto lines = splitLines(markdown);

  // Adding to the vector may move its elements, so current is set again on each addition and no
  // other pointer to a step may be kept.
  auto startStep = [&](int number) {
    steps.emplace_back();
    current = &steps.back();
    current->number = number;
    hasCommand = wantOutput = false;
    explanation.clear();
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // For a blank line the search finds nothing, and min turns that into the line's length, giving
    // an empty body.
    std::string_view body = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    // A fenced block: up to three spaces, then ``` or ~~~ (or longer) and the language.
    if (line.size() - body.size() <= 3 && (body.starts_with("```") || body.starts_with("~~~"))) {
      char c = body[0];
      size_t n = body.find_first_not_of(c);
      n = n == std::string_view::npos ? body.size() : n;
      std::string info = TrimSpace(body.substr(n));
      std::string lang = ToLowerAscii(info.substr(0, info.find(' ')));
      std::string content;
      size_t j = i + 1;
      // The closing fence needs the same character, at least the opening length and nothing but
      // blanks after it, so a ``` line inside a four-backtick block is content. An unclosed block
      // runs to the end of the text.
      for (; j < lines.size(); ++j) {
        std::string_view close = lines[j];
        std::string_view cb = close.substr(std::min(close.find_first_not_of(' '), close.size()));
        size_t m = cb.find_first_not_of(c);
        m = m == std::string_view::npos ? cb.size() : m;
        if (close.size() - cb.size() <= 3 && m >= n && TrimSpace(cb.substr(m)).empty()) break;
        if (j > i + 1) content.push_back('\n');
        content += lines[j];
      }
      i = j;
      if (isShellLanguage(lang) && !TrimSpace(content).empty()) {
        // A step opened by a heading takes the first shell block as its command. Without a step,
        // or once it has a command, a further block opens the next number.
        if (!current || hasCommand) {
          // Markdown not written here: every shell block is a step.
          startStep(steps.empty() ? 1 : steps.back().number + 1);
          current->shellKind = kindOfLanguage(lang);
        }
        current->run.command = content;
        // Joined when the command arrives, which is why quoted lines count only before it.
        current->explanation = [&] {
          std::string e;
          for (const auto& l : explanation) e += (e.empty() ? "" : "\n") + l;
          return e;
        }();
        hasCommand = true;
      } else if (current && hasCommand && wantOutput) {
        current->run.outputTail = content;
        wantOutput = false;
      }
      continue;
    }
    if (body.starts_with("## Step ")) {
      // A heading without a plain number, such as "## Step two", opens no step and is handled like
      // other text.
      if (auto n = parseInt(TrimSpace(body.substr(8)))) {
        startStep(*n);
        continue;
      }
    }
    if (!current) continue;
    if (!hasCommand && body.starts_with('>')) {
      std::string_view text = body.substr(1);
      if (text.starts_with(' ')) text.remove_prefix(1);
      explanation.emplace_back(text);
      continue;
    }
    if (hasCommand && body.starts_with("Output")) {
      wantOutput = true;
      continue;
    }
    if (hasCommand && body.starts_with("- ")) {
      std::string_view item = body.substr(2);
      // Splits at the first ": ", so a value may contain another one.
      size_t colon = item.find(": ");
      if (colon == std::string_view::npos) continue;
      std::string key(item.substr(0, colon));
      std::string value = TrimSpace(item.substr(colon + 2));
      CommandRun& run = current->run;
      if (key == "Shell") {
        current->shellKind = fromCodeSpan(value);
      } else if (key == "Host") {
        current->shellName = fromCodeSpan(value);
      } else if (key == "Folder") {
        run.workDir = fromCodeSpan(value);
      } else if (key == "How") {
        run.how = howFromText(value);
      } else if (key == "Exit status") {
        // Text that is not a number leaves the status empty, so the step will not count as
        // replayable.
        run.exitCode = parseInt(value);
      } else if (key == "Duration") {
        std::string_view v = value;
        if (v.ends_with(" ms")) v.remove_suffix(3);
        run.durationMs = parseInt(v).value_or(0);
      } else if (key == "Typed input") {
        run.inputs.clear();
        // Splits at commas and drops empty parts: "a, , b" gives a and b.
        for (size_t pos = 0; pos <= value.size();) {
          size_t comma = value.find(',', pos);
          std::string kind = TrimSpace(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
          if (!kind.empty()) run.inputs.push_back(kind);
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      }
    }
  }
  // Drops headings that never got a command. The remaining steps keep their numbers, so gaps are
  // possible. From here on current may no longer point to a step.
  std::erase_if(steps, [](const RunbookStep& s) { return TrimSpace(s.run.command).empty(); });
  if (steps.empty()) return Fail(Error::Invalid(std::string(kRunbookParseText)));
  return steps;
}

}  // namespace qmt
