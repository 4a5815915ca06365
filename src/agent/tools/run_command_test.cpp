// The progress record of a running command: the tail of its output, cut at a line.
#include "agent/tools/run_command.h"

#include <gtest/gtest.h>

namespace qmt {
namespace {

TEST(CommandOutputRecord, CarriesTheTailCutAfterALineBreak) {
  std::string big;
  for (int i = 1; i <= 100000; ++i) big += std::to_string(i) + "\n";
  big.pop_back();
  struct Case {
    const char* name;
    std::string display;
    std::string wantStart, wantEnd;
  };
  const std::vector<Case> cases = {
      {"short output is sent whole", "step 1\nstep 2", "step 1", "step 2"},
      {"long output keeps its end, from a whole line", big, "", "\n100000"},
  };
  for (const auto& c : cases) {
    TaskMessageRecord r = commandOutputRecord("t1", "c7", c.display);
    EXPECT_EQ(r.MsgType, "command_output") << c.name;
    EXPECT_TRUE(r.SkipPersist) << c.name;
    ASSERT_TRUE(r.AiMeta) << c.name;
    EXPECT_EQ(r.AiMeta->ToolCallID, "c7") << c.name;
    EXPECT_LE(r.Content.size(), kCommandOutputTailBytes) << c.name;
    EXPECT_TRUE(r.Content.starts_with(c.wantStart)) << c.name;
    EXPECT_TRUE(r.Content.ends_with(c.wantEnd)) << c.name;
  }
  // The long one starts at the beginning of a number, never in the middle of one.
  TaskMessageRecord r = commandOutputRecord("t1", "c7", big);
  const std::string first = r.Content.substr(0, r.Content.find('\n'));
  const size_t at = big.find("\n" + first + "\n");
  EXPECT_NE(at, std::string::npos) << first;
}

}  // namespace
}  // namespace qmt
