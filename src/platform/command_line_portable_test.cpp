// Windows command lines: every argument survives the child's splitting unchanged.
#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace qmt::platform {
namespace {

TEST(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string argument, want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {"", R"("")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      // Backslashes are literal unless a quote follows them.
      {R"(a\\b)", R"(a\\b)"},
      {R"(dir\ with space\)", R"("dir\ with space\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"\xe4\xb8\xad \xe6\x96\x87", "\"\xe4\xb8\xad \xe6\x96\x87\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.want) << c.argument;
}

TEST(CommandLineTest, JoinsQuotedArgumentsWithBlanks) {
  EXPECT_EQ(WindowsCommandLine({"cmd.exe", "/K", "chcp 65001>nul"}), R"(cmd.exe /K "chcp 65001>nul")");
  EXPECT_EQ(WindowsCommandLine({}), "");
}

}  // namespace
}  // namespace qmt::platform
