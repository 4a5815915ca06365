#include "core/console.h"

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_trace.h"
#include "core/test_helpers.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConsoleTest, LineForm) {
  auto here = std::source_location::current();
  EXPECT_EQ(BuildConsoleLine(Color::kRed, "boom\n", here, false, false), "\033[31mboom\n\033[0m");
  std::string line = BuildConsoleLine(Color::kCyan, "x", here, true, true);
  EXPECT_TRUE(RE2::FullMatch(line, R"(\d\d:\d\d:\d\d\.\d{3} console_portable_test\.cpp:\d+ \x1b\[36mx\x1b\[0m)"))
      << line;
}

TEST(ConsoleTest, PrintfAndPrintlnWriteOneLine) {
  testing::CaptureStdout out;
  ColorPrintf(Color::kGreen, "connected {} {}\n", "db", 3);
  ColorPrintln(Color::kYellow, "a", 1, std::string("b"));
  EXPECT_EQ(out.Text(), "\033[32mconnected db 3\n\033[0m\033[33ma 1 b\n\033[0m");
}

TEST(ConsoleTest, DebugSwitch) {
  struct Case {
    const char* arg;
    bool match;
  } cases[] = {{"-d", true}, {"debug", true}, {"-debug", true}, {"--debug", true},
               {"--DEBUG", false}, {"-D", false}, {"x", false}, {"--debug=1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDebugSwitch(c.arg), c.match) << c.arg;
}

TEST(ConsoleTest, StripAnsi) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\033[1;32mok\033[0m", "ok"},
      {"a\033[?25lb\033[2Jc", "abc"},
      {"\033]0;title\007text", "text"},
      {"\033]8;;http://x\033\\link", "link"},
      {"x\033=y\033>z", "xyz"},
      {"keep\033(B", "keep\033(B"},
      {"incomplete\033[12", "incomplete\033[12"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripAnsi(c.in), c.want) << c.in;
}

// The traces print only in debug mode; this test turns it on for the rest of the
// process (ctest runs every test in a process of its own).
TEST(HttpTraceTest, TracesCutRedactAndMaskSecrets) {
  {
    testing::CaptureStdout out;
    DebugHTTPRequest("OpenAI chat", "POST", "https://x/v1");
    EXPECT_EQ(out.Text(), "");
  }
  SetDebugMode();
  testing::CaptureStdout out;
  DebugHTTPRequest("OpenAI chat", "POST", "http://user:pw@127.0.0.1:9/v1/chat/completions");
  DebugHTTPHeaders("OpenAI chat", {{"Authorization", "Bearer sk-0123456789abcdefghij"},
                                   {"Content-Type", "application/json"}});
  std::string audio(200, 'A');
  DebugHTTPResponse("TTS chat/completions", 200,
                    R"({"choices":[{"message":{"audio":{"data":")" + audio + R"(","id":"a1"}}}]})");
  DebugHTTPResponse("OpenAI chat", 500, std::string(70000, 'z'));
  DebugHTTPSSELine("OpenAI ask/stream", "  data: {}  ");
  DebugHTTPSSELine("OpenAI ask/stream", "   ");
  DebugHTTPNote("OpenAI chat", "retry {} of {}", 1, 3);
  LogHTTPAPIError("OpenAI chat", 401, "invalid key");
  std::string text = StripAnsi(out.Text());

  EXPECT_THAT(text, HasSubstr("[OpenAI chat] >>> POST http://127.0.0.1:9/v1/chat/completions\n"));
  EXPECT_THAT(text, Not(HasSubstr("pw@")));
  EXPECT_THAT(text, HasSubstr("[OpenAI chat] >>> Authorization: Bearer sk-0****ghij\n"));
  EXPECT_THAT(text, Not(HasSubstr("sk-0123456789")));
  EXPECT_THAT(text, HasSubstr("[TTS chat/completions] <<< HTTP 200\n"));
  EXPECT_THAT(text, HasSubstr("\"data\":\"" + std::string(64, 'A') + "…(base64 audio, 200 chars)\""));
  EXPECT_THAT(text, HasSubstr("[OpenAI chat] <<< body: " + std::string(65536, 'z') + "…(truncated)\n"));
  EXPECT_THAT(text, HasSubstr("[OpenAI ask/stream] <<< sse: data: {}\n"));
  EXPECT_THAT(text, Not(HasSubstr("sse:    ")));
  EXPECT_THAT(text, HasSubstr("[OpenAI chat] retry 1 of 3\n"));
  EXPECT_THAT(text, HasSubstr("[OpenAI chat] API error HTTP 401: invalid key\n"));
  // Debug lines carry the caller of the trace, not the trace module.
  EXPECT_THAT(text, HasSubstr("console_portable_test.cpp:"));
  EXPECT_THAT(text, Not(HasSubstr("http_trace.cpp:")));
}

TEST(HttpTraceTest, AudioRedactionLeavesOtherValues) {
  EXPECT_EQ(redactBase64AudioInJSON("not json"), "not json");
  std::string shortData = R"({"data":"abc","x":{"data":[")" + std::string(130, 'B') + R"("]}})";
  // "data" members that are not long strings are neither cut nor searched.
  EXPECT_EQ(redactBase64AudioInJSON(shortData), shortData);
}

}  // namespace
}  // namespace qmt
