#include "agent/tools/search_files.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/file_walk.h"
#include "core/text.h"
#include "platform/file_system.h"

namespace qmt {

namespace {

// Bytes read from a file at a time.
constexpr size_t kReadChunk = 1 << 20;

bool hasRegexSyntax(std::string_view keyword) {
  return keyword.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos;
}

// Tests lines against the keyword. Besides the test of one line it offers a cheap test
// of a whole run of lines, which is false only when no line of the run can match, so
// files without a match are passed over without being cut into lines.
class LineMatcher {
 public:
  explicit LineMatcher(std::string_view keyword) {
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_unique<RE2>(keyword, options);
    if (!regex->ok() || !hasRegexSyntax(keyword)) {
      literal_ = std::string(keyword);  // a plain substring, or a pattern without syntax
      return;
    }
    regex_ = std::move(regex);
    // In multi-line mode "^" and "$" hold at every line break, so a line that matches
    // makes its run of lines match too. "\A", "\z" and inline flags do not carry over
    // that way; such patterns are tested line by line only.
    if (keyword.find("\\A") == std::string_view::npos && keyword.find("\\z") == std::string_view::npos &&
        keyword.find("(?") == std::string_view::npos) {
      auto runRegex = std::make_unique<RE2>("(?m)" + std::string(keyword), options);
      if (runRegex->ok()) runRegex_ = std::move(runRegex);
    }
  }

  bool MayMatchRun(std::string_view lines) const {
    if (!regex_) return lines.find(literal_) != std::string_view::npos;
    return !runRegex_ || RE2::PartialMatch(lines, *runRegex_);
  }
  bool Matches(std::string_view line) const {
    if (!regex_) return line.find(literal_) != std::string_view::npos;
    return RE2::PartialMatch(line, *regex_);
  }

 private:
  std::string literal_;
  std::unique_ptr<RE2> regex_;
  std::unique_ptr<RE2> runRegex_;  // null: test line by line
};

class Search {
 public:
  Search(std::string_view keyword, const CancelToken* token)
      : matcher_(keyword), buffer_(kReadChunk + kSearchLineBytes), token_(token) {}

  // Searches the root (a folder or a file); false once the match limit stopped it.
  bool Root(const std::string& root) {
    auto status = platform::StatPath(root, platform::FollowLinks::kYes);
    if (!status) return true;
    if (status->type == platform::FileType::kDirectory) return folder(root);
    return file(root);
  }

  bool cancelled() const { return cancelled_; }

  std::string Text() && {
    if (out_.empty()) return "未找到匹配的内容。";
    if (count_ >= kSearchMatchLimit) {
      out_ += fmt::format("\n\n(搜索结果超过 {} 条，已截断。请尝试使用更精确的关键字。)", kSearchMatchLimit);
    }
    return std::move(out_);
  }

 private:
  bool folder(const std::string& dir) {
    auto entries = visibleEntries(dir);
    if (!entries) return true;
    for (const auto& entry : *entries) {
      std::string path = joinPath(dir, entry.name);
      bool more = entry.type == platform::FileType::kDirectory ? folder(path) : file(path);
      if (!more) return false;
    }
    return true;
  }

  bool file(const std::string& path) {
    if (token_ && token_->Cancelled()) {
      cancelled_ = true;
      return false;
    }
    if (isBinaryOrIgnoredExt(fileExtension(path))) return true;
    auto f = platform::RegularFile::OpenRead(path);  // refuses devices, FIFOs, sockets
    if (!f) return true;
    path_ = &path;
    fileHasMatch_ = false;
    lineNumber_ = 1;
    char* buf = buffer_.data();
    size_t len = 0;         // bytes held: the start of a line not yet complete
    bool skipping = false;  // passing over the rest of an over-long line
    for (;;) {
      auto n = f->Read(std::span<char>(buf + len, kReadChunk));
      if (!n) return true;  // a file that cannot be read on is passed over
      if (*n == 0) break;
      size_t start = len;
      len += *n;
      if (skipping) {
        auto* nl = static_cast<char*>(std::memchr(buf + start, '\n', *n));
        if (!nl) {
          len = start;
          continue;
        }
        size_t tail = static_cast<size_t>(buf + len - nl);
        std::memmove(buf + start, nl, tail);
        len = start + tail;
        skipping = false;
      }
      // What was held before this read holds no line break, so only the new bytes are looked at.
      size_t last = std::string_view(buf + start, len - start).rfind('\n');
      if (last != std::string_view::npos) {
        last += start;
        if (!lines(std::string_view(buf, last + 1))) return false;
        len -= last + 1;
        std::memmove(buf, buf + last + 1, len);
      }
      if (len > kSearchLineBytes) {
        len = kSearchLineBytes;
        skipping = true;
      }
    }
    // The piece after the last line break is a line of its own, even when empty.
    return line(std::string_view(buf, len));
  }

  // A run of whole lines, each ending in "\n".
  bool lines(std::string_view run) {
    if (!matcher_.MayMatchRun(run)) {
      lineNumber_ += static_cast<int64_t>(std::count(run.begin(), run.end(), '\n'));
      return true;
    }
    while (!run.empty()) {
      size_t nl = run.find('\n');
      if (!line(run.substr(0, nl))) return false;
      run.remove_prefix(nl + 1);
    }
    return true;
  }

  bool line(std::string_view text) {
    int64_t number = lineNumber_++;
    if (!matcher_.Matches(text)) return true;
    if (!fileHasMatch_) {
      fileHasMatch_ = true;
      out_ += fmt::format("\n--- {} ---\n", std::filesystem::path(*path_).lexically_normal().string());
    }
    fmt::format_to(std::back_inserter(out_), "{}: {}\n", number, TrimSpaceView(text));
    return ++count_ < kSearchMatchLimit;
  }

  LineMatcher matcher_;
  std::vector<char> buffer_;  // one read buffer for every file
  std::string out_;
  int count_ = 0;
  const std::string* path_ = nullptr;  // the file being searched
  bool fileHasMatch_ = false;
  int64_t lineNumber_ = 1;
  const CancelToken* token_;
  bool cancelled_ = false;
};

}  // namespace

Result<std::string> searchFiles(std::string_view keyword, const std::string& root, const CancelToken* token) {
  Search search(keyword, token);
  search.Root(root);
  if (search.cancelled()) return Fail(Error::Cancelled("搜索已取消"));
  return std::move(search).Text();
}

}  // namespace qmt
