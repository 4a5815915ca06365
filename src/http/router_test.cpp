/*
 * Checks request matching and parsing, JSON writing, path joining and multipart reading by calling
 * them directly in memory, with no socket or running server. Requests are built by hand and go
 * through Match or BindJson, much as a server would pass them. JSON output is compared with text
 * derived from the library's own dump, so expected strings need not be written out. Multipart
 * input comes from a fake body reader whose read size the test chooses. The tests share no state
 * and can run in any order.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <random>

#include "http/multipart.h"
#include "http/static_files.h"

namespace qmt::http {
namespace {

Request makeRequest(const char* method, const char* target, std::string body = "") {
  BeastRequest raw;
  raw.method_string(method);
  raw.target(target);
  raw.body() = std::move(body);
  return Request(std::move(raw), "");
}

TEST(Router, ExactPathsParametersAndPrefixes) {
  Router r;
  r.Handle("GET", "/api/a", [](Request&) { return Response::Text(200, "a"); });
  r.Handle("GET", "/api/a", [](Request&) { return Response::Text(200, "replaced"); });
  r.Handle("GET", "/api/task/attachment/:id", [](Request& q) { return Response::Text(200, q.Param("id")); });
  r.HandlePrefix("GET", "/assets/", [](Request&) { return Response::Text(200, "file"); });

  auto body = [&](const char* method, const char* target) -> std::string {
    Request q = makeRequest(method, target);
    const Router::Route* route = r.Match(q);
    return route ? route->handler(q).body : "<none>";
  };
  EXPECT_EQ(body("GET", "/api/a"), "replaced");
  EXPECT_EQ(body("GET", "/api/a?x=1"), "replaced");
  EXPECT_EQ(body("GET", "/api/a/"), "<none>");
  EXPECT_EQ(body("GET", "/API/a"), "<none>");
  EXPECT_EQ(body("POST", "/api/a"), "<none>");
  EXPECT_EQ(body("GET", "/api/task/attachment/abc"), "abc");
  // A parameter stands for exactly one non-empty segment: nothing after the slash does not match,
  // and neither does "a/b" below.
  EXPECT_EQ(body("GET", "/api/task/attachment/"), "<none>");
  EXPECT_EQ(body("GET", "/api/task/attachment/a/b"), "<none>");
  EXPECT_EQ(body("GET", "/assets/x/y.js"), "file");
  EXPECT_EQ(body("GET", "/assetsx"), "<none>");
}

TEST(Request, QueryDecoding) {
  // One target holds the edge cases: "%20" and "+" both decode to a space, "flag" counts as
  // present without "=", the malformed escape "%zz" stays as sent, and "#frag" is cut off and does
  // not end up in x.
  Request q = makeRequest("GET", "/p?client_id=a%20b+c&empty=&flag&x=%zz#frag");
  EXPECT_EQ(q.path(), "/p");
  EXPECT_EQ(q.Query("client_id"), "a b c");
  EXPECT_TRUE(q.HasQuery("empty"));
  EXPECT_EQ(q.Query("empty"), "");
  EXPECT_TRUE(q.HasQuery("flag"));
  EXPECT_EQ(q.Query("x"), "%zz");
  EXPECT_FALSE(q.HasQuery("missing"));
}

TEST(BindJson, RequiredMeansPresentAndNotEmpty) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"n":"x"})", true},  {R"({"n":""})", false}, {R"({"n":null})", false}, {R"({})", false},
      {R"({"n":"x","extra":1})", true},
  };
  for (const auto& [body, ok] : cases) {
    Request q = makeRequest("POST", "/", body);
    auto r = BindJson(q, {{"n", FieldType::String, Required::Yes}});
    EXPECT_EQ(r.has_value(), ok) << body;
    if (!ok) {
      EXPECT_TRUE(r.error().message().starts_with("参数错误: ")) << body;
    }
  }
  // Types are not converted: -1 is no Uint, 2.5 is no Int and the string "true" is no Bool. The
  // same body binds once each field is named with the type it has.
  Request q = makeRequest("POST", "/", R"({"id":-1,"u":2.5,"b":"true"})");
  EXPECT_FALSE(BindJson(q, {{"id", FieldType::Uint}}));
  EXPECT_FALSE(BindJson(q, {{"u", FieldType::Int}}));
  EXPECT_FALSE(BindJson(q, {{"b", FieldType::Bool}}));
  EXPECT_TRUE(BindJson(q, {{"id", FieldType::Int}, {"u", FieldType::Number}, {"b", FieldType::String}}));

  // Whole numbers written as floats are integers only while a long long holds them.
  const std::pair<const char*, bool> ints[] = {
      {R"({"n":3.0})", true}, {R"({"n":-9.2e18})", true}, {R"({"n":1e300})", false}, {R"({"n":-1e19})", false},
      {R"({"n":18446744073709551616})", false},
  };
  for (const auto& [body, ok] : ints) {
    Request r = makeRequest("POST", "/", body);
    EXPECT_EQ(BindJson(r, {{"n", FieldType::Int}}).has_value(), ok) << body;
    // Binding without fields skips the type check, so GetInt meets the raw number itself. No value
    // in the table is 7, so a result of 7 means the default was returned because the number does
    // not fit.
    auto loose = BindJson(r);
    ASSERT_TRUE(loose);
    EXPECT_EQ(GetInt(*loose, "n", 7) == 7, !ok) << body;
  }
}

// What the JSON library writes in compact form with invalid UTF-8 replaced, with '<',
// '>' and '&' escaped: the text DumpJson is to give.
template <class Json>
std::string reference(const Json& v) {
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// DumpJson writes the reference text for every kind of value (both key orders).
TEST(DumpJson, MatchesTheLibraryTextWithHtmlCharactersEscaped) {
  // The string with a NUL passes its length, 12, since construction from a plain literal would
  // stop at the NUL. The smallest 64-bit integer is written as a subtraction because its digits
  // alone overflow a long long.
  nlohmann::ordered_json cases[] = {
      nullptr,
      true,
      false,
      0,
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      2.5,
      1e300,
      -0.0,
      "",
      "plain ascii <b>&amp;</b>",
      "quote \" backslash \\ newline \n tab \t bell \x07 del \x7f",
      "中文 and é",
      std::string("bad utf8 \xff\xfe <x>"),
      std::string("nul \0 inside", 12),
      std::string("controls \x01\x08\x0b\x0c\x0e\x1b[0m\x1f / end\r\n"),
      // UTF-8 at the edges of what is well-formed, and just beyond them.
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
      std::string("overlong \xc0\xaf \xc1\xbf"),
      std::string("overlong \xe0\x9f\xbf"),
      std::string("surrogate \xed\xa0\x80"),
      std::string("overlong \xf0\x8f\xbf\xbf"),
      std::string("too high \xf4\x90\x80\x80 \xf5\x80\x80\x80"),
      std::string("cut \xe4\xb8 short"),
      std::string("cut at the end \xe4\xb8"),
      std::string("lone \x80 continuation"),
      nlohmann::ordered_json::object(),
      nlohmann::ordered_json::array(),
      nlohmann::ordered_json::parse(R"({"z":1,"a":[1,2.25,{"k<":"v&"}],"m":{"":null,"\u0001":"中"},"n":[[],{}]})"),
      nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded),
  };
  for (const auto& v : cases) {
    EXPECT_EQ(DumpJson(v), reference(v)) << reference(v);
    // A discarded value dumps as "<discarded>", which is not JSON, so parsing it back would throw.
    if (!v.is_discarded()) {
      json sorted = json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
      EXPECT_EQ(DumpJson(sorted), reference(sorted)) << reference(sorted);
    }
  }
}

// The same for many strings of random bytes drawn mostly from the ones that need care
// (controls, quotes, HTML characters, UTF-8 lead and continuation bytes), inside
// objects and arrays.
TEST(DumpJson, MatchesTheLibraryOnRandomBytes) {
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(25);
  // The literal has 14 characters; the length 15 also takes in its terminating NUL, so NUL bytes
  // are drawn too.
  const std::string pool = std::string("ab \\\"<>&\n\r\t\x01\x1f\x7f", 15) + "\xc2\xdf\xe0\xe4\xed\xef\xf0\xf4\xf5\x80\x8f\x90\x9f\xa0\xbf\xb8\xad";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const size_t length = rng() % 24;
    for (size_t k = 0; k < length; ++k) {
      if (rng() % 4 == 0) {
        text += "中文"[rng() % 6];  // pieces of well-formed sequences
      } else {
        text += pool[rng() % pool.size()];
      }
    }
    // The text is tried as a key, a value and an array element. The pool has no "k", so the two
    // keys cannot collide.
    nlohmann::ordered_json value = {{"k", text}, {text, nlohmann::ordered_json::array({text, 1})}};
    ASSERT_EQ(DumpJson(value), reference(value)) << ::testing::PrintToString(text);
  }
}

TEST(SafeJoin, RefusesEverythingThatCouldLeaveTheFolder) {
  EXPECT_EQ(SafeJoin("/r", "a/b.js"), "/r/a/b.js");
  EXPECT_EQ(SafeJoin("/r", "a%20b.js"), "/r/a b.js");
  // An empty result means refusal. Escapes are judged by what they decode to: "%2e%2e" fails like
  // "..", and "a%2fb" fails although a plain "a/b" is accepted.
  for (const char* bad : {"", "..", "a/../b", "%2e%2e", "a%2fb", "a%5cb", "a\\b", "/etc", "a//b", ".", "a%00b", "%zz",
                          "c:x", "a/"}) {
    EXPECT_EQ(SafeJoin("/r", bad), "") << bad;
  }
}

// Hands out a string at most step_ bytes per Read, so that part delimiters and headers get split
// across reads. step_ must be at least 1, since a Read of 0 bytes means the end of the body.
class StringBody : public BodyReader {
 public:
  StringBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> Read(char* out, std::size_t size) override {
    // pos_ cannot pass the end of the data, so the subtraction does not wrap; once all is read it
    // gives 0, the end signal.
    std::size_t n = std::min({size, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out);
    pos_ += n;
    return n;
  }
  std::optional<std::uint64_t> ContentLength() const override { return data_.size(); }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(Multipart, PartsSurviveAnyReadSizeAndLimitsHold) {
  // The file content holds "\r\n--XY", the start of a delimiter that then turns out to be data.
  // The reader has to give those bytes back to the file even when a read ends in the middle of
  // them.
  const std::string body =
      "preamble\r\n--XYZ\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\n t1 \r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\n--XY not the end\r\n--XYZ\r\n"
      "Content-Disposition: form-data; name=\"other\"; filename=\"skip.bin\"\r\n\r\nzzz\r\n--XYZ--\r\n";
  for (std::size_t step : {1u, 3u, 7u, 64u, 100000u}) {
    StringBody b(body, step);
    auto form = ReadMultipart(b, "XYZ");
    ASSERT_TRUE(form) << step << " " << form.error().message();
    EXPECT_EQ(form->fields["task_id"], " t1 ");
    // Only the "files" part counts as a file; the part named "other" is skipped although it has a
    // filename.
    ASSERT_EQ(form->files.size(), 1u);
    EXPECT_EQ(form->fileParts, 1u);
    EXPECT_EQ(form->files[0].filename, "a \"q\".txt");
    EXPECT_EQ(form->files[0].contentType, "text/plain");
    // 5 bytes for "line1", 2 for the line break and 16 for "--XY not the end". The line break
    // before the next delimiter belongs to the delimiter, not to the file.
    EXPECT_EQ(form->files[0].size, 23u);
    char buf[64] = {};
    // Reading starts without a seek, so the descriptor must come back positioned at the start of
    // the content.
    auto n = platform::ReadSome(form->files[0].fd.get(), std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "line1\r\n--XY not the end");
  }
  // A body that ends before the closing delimiter is an error, not a form with the parts read so
  // far.
  StringBody truncated("--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", 5);
  EXPECT_FALSE(ReadMultipart(truncated, "XYZ"));
  EXPECT_TRUE(MultipartBoundary("multipart/form-data; boundary=\"ab c\""));
  EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=\"ab c\""), "ab c");
  EXPECT_FALSE(MultipartBoundary("application/json"));
}

}  // namespace
}  // namespace qmt::http
