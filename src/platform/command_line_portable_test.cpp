// Windows command lines: every argument comes back whole under the C runtime's rules.
#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace qmt::platform {
namespace {

// The C runtime's parser (CommandLineToArgvW rules for arguments after the program):
// the reference the quoting must round-trip through.
std::vector<std::string> ParseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line add no argument: without this check, "a " would give "a" and
    // then an empty string.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      // A run of backslashes counts as an escape only when a double quote follows it. Five
      // backslashes and a quote give 5 / 2 = 2 backslashes, and the odd one left over makes the
      // quote literal.
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          // The quote itself adds nothing to the argument, so "" opens and closes with arg still
          // empty, and the push below keeps it as an empty argument.
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cmd.exe", "cmd.exe"},
      {R"(C:\msys64\usr\bin\bash.exe)", R"(C:\msys64\usr\bin\bash.exe)"},
      {R"(C:\Program Files\Git\bin\bash.exe)", R"("C:\Program Files\Git\bin\bash.exe")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.in), c.want) << c.in;
}

TEST(WindowsCommandLineTest, EveryArgumentRoundTripsWhole) {
  // The last list mixes an empty argument, blanks, quotes and final backslashes, so an argument
  // that swallowed its neighbour would show up as a wrong list.
  std::vector<std::vector<std::string>> lists = {
      {R"(C:\Program Files\Git\bin\bash.exe)", "--login", "-i"},
      {R"(C:\msys64\msys2_shell.cmd)", "-defterm", "-here", "-no-start", "-ucrt64"},
      {"prog", "", "two words", R"(trailing\)", R"(in "quotes")", R"(\\server\share\)", R"(a\b)"},
  };
  for (const auto& argv : lists) {
    std::string line = JoinWindowsCommandLine(argv);
    EXPECT_EQ(ParseWindowsCommandLine(line), argv) << line;
  }
}

}  // namespace
}  // namespace qmt::platform
