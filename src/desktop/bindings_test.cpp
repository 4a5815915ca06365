// The page-to-native call path without a window: message decoding, argument checks,
// typed binding and the scripts that settle the page's promises.
#include "desktop/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "desktop/zoom_steps.h"

namespace qmt::desktop {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RpcMessage, DecodesCallsAndRefusesOtherText) {
  auto call = ParseRpcMessage(R"({"id": 7, "method": "add", "params": [1, "x", null]})");
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->method, "add");
  EXPECT_EQ(call->params, json::parse(R"([1, "x", null])"));

  // Absent keys keep their zero values: no arguments, an unknown (empty) name.
  auto bare = ParseRpcMessage("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, 0);
  EXPECT_TRUE(bare->params.empty());

  // The texts fail at different stages: "not json" and the empty text in the parser, "[1]" at the
  // object check, and the others at the type check of a single key. 1.5 is a JSON number but not
  // an integer, so it is refused as well.
  for (const char* text : {"not json", "[1]", R"({"id": "1"})", R"({"id": 1.5})", R"({"method": 3})",
                           R"({"params": {"a": 1}})", ""}) {
    EXPECT_FALSE(ParseRpcMessage(text)) << text;
  }
}

TEST(Invoke, ChecksTheNumberOfArgumentsAgainstTheSignature) {
  BoundFunction two = MakeBoundFunction([](int a, int b) { return a + b; });
  // `sep` is the one fixed parameter and `parts` takes what follows. One argument therefore leaves
  // `parts` empty and joins to "", while no argument at all is a mismatch.
  BoundFunction rest = MakeBoundFunction([](std::string sep, Variadic<std::string> parts) {
    std::string joined;
    // The separator goes before each part but the first, so "-" with a, b and c gives "a-b-c".
    for (size_t i = 0; i < parts.values.size(); ++i) joined += (i ? sep : "") + parts.values[i];
    return joined;
  });
  struct Case {
    // Points at the local functions above, or is null for a name that was never bound.
    const BoundFunction* fn;
    const char* params;
    std::optional<json> value;  // none: rejected with "function arguments mismatch"
  } cases[] = {
      {&two, "[2, 3]", 5},
      {&two, "[2]", std::nullopt},
      {&two, "[2, 3, 4]", std::nullopt},
      {&two, "[]", std::nullopt},
      {&rest, "[]", std::nullopt},
      {&rest, R"(["-"])", ""},
      {&rest, R"(["-", "a", "b", "c"])", "a-b-c"},
      {nullptr, "[1, 2, 3]", nullptr},  // an unknown function resolves with null
  };
  for (const auto& c : cases) {
    auto result = Invoke(c.fn, json::parse(c.params));
    // The last row's value holds a JSON null, which still counts as a value, so that row is
    // checked here as a success.
    if (c.value) {
      ASSERT_TRUE(result) << c.params << ": " << result.error().message();
      EXPECT_EQ(*result, *c.value) << c.params;
    } else {
      ASSERT_FALSE(result) << c.params;
      EXPECT_EQ(result.error().message(), "function arguments mismatch") << c.params;
    }
  }
}

TEST(Invoke, DecodingErrorsAndErrorResultsReject) {
  BoundFunction two = MakeBoundFunction([](int a, int b) { return a + b; });
  // The count is right, so the call reaches decoding, where reading "x" as an int throws. The
  // bound function catches that and returns the library's text as the error; only the stable part
  // of it is compared.
  auto wrongType = Invoke(&two, json::parse(R"(["x", 2])"));
  ASSERT_FALSE(wrongType);
  EXPECT_THAT(wrongType.error().message(), HasSubstr("type must be number, but is string"));

  // A Status has no value to send, so success resolves with null and a failure rejects with its
  // own message.
  BoundFunction status = MakeBoundFunction([](bool ok) -> Status {
    if (ok) return {};
    return Fail("boom");
  });
  EXPECT_EQ(*Invoke(&status, json::parse("[true]")), nullptr);
  EXPECT_EQ(Invoke(&status, json::parse("[false]")).error().message(), "boom");

  // The Result is unwrapped before it reaches the page: the vector arrives as a plain JSON array,
  // not as a wrapper around it.
  BoundFunction result = MakeBoundFunction([](bool ok) -> Result<std::vector<int>> {
    if (ok) return std::vector<int>{1, 2};
    return Fail("no");
  });
  EXPECT_EQ(*Invoke(&result, json::parse("[true]")), json::parse("[1, 2]"));
  EXPECT_EQ(Invoke(&result, json::parse("[false]")).error().message(), "no");

  // A void function answers null, just as an unknown function does, so the counter is what proves
  // that it ran, and ran once.
  int calls = 0;
  BoundFunction nothing = MakeBoundFunction([&calls] { ++calls; });
  EXPECT_EQ(*Invoke(&nothing, json::array()), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(SettleScript, ResolvesWithJsonAndRejectsWithTheErrorText) {
  // A braced list holding one pair whose first item is a string becomes a JSON object, here
  // {"a":"b"}, not a nested array.
  EXPECT_EQ(SettleScript(3, json{{"a", "b"}}), R"(window._rpc[3].resolve({"a":"b"}); window._rpc[3] = undefined)");
  // The message is written as a JSON string, so its inner quotes arrive escaped and cannot end the
  // JavaScript literal.
  EXPECT_EQ(SettleScript(4, Result<json>(std::unexpected(Error("say \"no\"")))),
            R"(window._rpc[4].reject("say \"no\""); window._rpc[4] = undefined)");
  // Text that is not UTF-8 cannot be encoded: the promise is rejected, not left pending.
  std::string script = SettleScript(5, json("\xff"));
  // Only the start is compared: it shows the switch from resolve to reject and the library's error
  // id, without tying the test to the rest of the wording.
  EXPECT_THAT(script, StartsWith("window._rpc[5].reject(\"[json.exception.type_error.316]"));
}

TEST(BindingScript, NamesTheFunctionAsAJavaScriptString) {
  std::string script = BindingScript("__ready__");
  EXPECT_THAT(script, HasSubstr(R"(var name = "__ready__";)"));
  // Single braces here also show that fmt has undone the doubled ones in the template.
  EXPECT_THAT(script, HasSubstr("window._rpc = (window._rpc || {nextSeq: 1})"));
  // A quote in the name cannot end the string early.
  EXPECT_THAT(BindingScript("a\"b"), HasSubstr(R"(var name = "a\"b";)"));
}

TEST(ZoomSteps, StepAlongTheLadderAndStopAtItsEnds) {
  // 1.2 is not a step itself, so it moves to its neighbours 1.25 and 1.1. Zooming in from 7.0,
  // above the top step of 5.0, leaves it alone rather than pulling it down, while zooming out
  // brings it to 5.0.
  struct Case {
    double from;
    ZoomStep step;
    double to;
  } cases[] = {
      {1.0, ZoomStep::kIn, 1.1},    {1.0, ZoomStep::kOut, 0.9},   {1.2, ZoomStep::kIn, 1.25},
      {1.2, ZoomStep::kOut, 1.1},   {1.1000001, ZoomStep::kIn, 1.25}, {5.0, ZoomStep::kIn, 5.0},
      {0.25, ZoomStep::kOut, 0.25}, {7.0, ZoomStep::kIn, 7.0},    {7.0, ZoomStep::kOut, 5.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(NextZoomLevel(c.from, c.step), c.to) << c.from;
}

TEST(WindowStart, FallbacksAndTheSystemChosenPosition) {
  // The configurations list width, height, x, y and uiScale. In the first row 0, -3 and 0.05 are
  // replaced by 1280, 800 and 1, while in the last row a scale of exactly 0.1 is kept because only
  // smaller ones are replaced.
  struct Case {
    DesktopConfig saved;
    DesktopConfig opened;
    bool defaultPosition;
  } cases[] = {
      {{0, -3, 10, 20, 0.05}, {1280, 800, 10, 20, 1}, false},
      {{900, 600, 0, 20, 1.5}, {900, 600, 0, 20, 1.5}, true},    // at the left edge
      {{900, 600, -1280, 5, 1}, {900, 600, -1280, 5, 1}, true},  // a monitor left of the primary
      {{900, 600, 30, 0, 0.1}, {900, 600, 30, 0, 0.1}, true},
  };
  for (const auto& c : cases) {
    WindowStart start = WindowStartFrom(c.saved);
    // The stored x and y must come through unchanged even when the system is to place the window;
    // only the flag tells the two cases apart.
    EXPECT_EQ(start.desktop, c.opened) << c.saved.width << "x" << c.saved.height << "+" << c.saved.x;
    EXPECT_EQ(start.defaultPosition, c.defaultPosition) << c.saved.x << "," << c.saved.y;
  }
}

}  // namespace
}  // namespace qmt::desktop
