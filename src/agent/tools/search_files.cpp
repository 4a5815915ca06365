#include "agent/tools/search_files.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/file_walk.h"
#include "core/text.h"
#include "platform/file_system.h"

namespace qmt {

unsigned defaultSearchThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 32u); }

namespace {

// Bytes read from a file at a time: small enough that a piece is still in the core's
// cache when it is tested.
constexpr size_t kReadChunk = 256 << 10;
// Files handed to a thread at a time: few enough to keep every thread busy to the end,
// enough that handing them over costs little beside reading them.
constexpr size_t kBatchFiles = 16;
// Batches queued ahead of the one whose result is taken next, per thread.
constexpr size_t kBatchesAheadPerThread = 3;

bool hasRegexSyntax(std::string_view keyword) {
  return keyword.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos;
}

// How often a byte is met in ordinary text and code, higher for more often.
int commonness(unsigned char c) {
  static constexpr std::string_view kByFrequency =
      " etaoinsrhldcumfpgwybvkxjqz\n\t_.,;()=\"'-/:0123456789{}<>*#ETAOINSRHLDCUMFPGWYBVKXJQZ";
  if (auto at = kByFrequency.find(static_cast<char>(c)); at != std::string_view::npos) {
    return 256 - static_cast<int>(at);
  }
  return c >= 0x80 ? 200 : 0;  // the bytes of UTF-8 text are frequent
}

// A plain substring, looked for by its rarest byte: memchr passes over the text at
// memory speed, and the whole substring is compared only where that byte is.
class Literal {
 public:
  explicit Literal(std::string text) : text_(std::move(text)) {
    for (size_t i = 1; i < text_.size(); ++i) {
      if (commonness(text_[i]) < commonness(text_[rareAt_])) rareAt_ = i;
    }
  }

  const std::string& text() const { return text_; }

  bool In(std::string_view hay) const {
    if (text_.size() > hay.size()) return false;
    const char rare = text_[rareAt_];
    const char* p = hay.data() + rareAt_;
    const char* end = hay.data() + hay.size() - (text_.size() - rareAt_ - 1);
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, rare, static_cast<size_t>(end - p)));
      if (!p) return false;
      if (std::memcmp(p - rareAt_, text_.data(), text_.size()) == 0) return true;
      ++p;
    }
    return false;
  }

 private:
  std::string text_;
  size_t rareAt_ = 0;
};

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
      literal_.emplace(std::string(keyword));  // a plain substring, or a pattern without syntax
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

  // A substring holding a line break is never inside one line.
  bool NeverMatches() const { return literal_ && literal_->text().find('\n') != std::string::npos; }

  bool MayMatchRun(std::string_view lines) const {
    if (literal_) return literal_->In(lines);
    return !runRegex_ || RE2::PartialMatch(lines, *runRegex_);
  }
  bool Matches(std::string_view line) const {
    if (literal_) return literal_->In(line);
    return RE2::PartialMatch(line, *regex_);
  }

 private:
  std::optional<Literal> literal_;
  std::unique_ptr<RE2> regex_;
  std::unique_ptr<RE2> runRegex_;  // null: test line by line
};

// What one file gave: its block's heading and lines, at most kSearchMatchLimit.
struct FileMatches {
  std::string heading;
  std::vector<std::string> lines;
  bool cancelled = false;  // the token fired before the file was read
};

// The read buffer of one thread: a piece and the start of a line held over from the
// piece before.
struct ScanBuffer {
  std::vector<char> bytes;
  char* data() {
    if (bytes.empty()) bytes.resize(kReadChunk + kSearchLineBytes);
    return bytes.data();
  }
};

// Searches one file in pieces. Line breaks are counted only up to a piece that can
// match: pieces that cannot are passed over uncounted, and the count is caught up by
// reading the skipped bytes again when a later piece does match (rare, as the search
// shows few lines; most files have no match at all and are never counted).
class FileScan {
 public:
  // `stop`: set once the search's result is complete, which ends the reading early.
  FileScan(const LineMatcher& matcher, const std::string& path, const std::atomic<bool>& stop, FileMatches& out)
      : matcher_(matcher), path_(path), stop_(stop), out_(out) {}

  // `listed`: the folder listing gave the path as a regular file.
  void Run(ScanBuffer& buffer, bool listed) {
    // Both refuse devices, FIFOs and sockets.
    auto opened = listed ? platform::RegularFile::OpenListedRead(path_) : platform::RegularFile::OpenRead(path_);
    if (!opened) return;
    file_ = &*opened;
    char* buf = buffer.data();
    size_t len = 0;          // bytes held: the start of a line not yet complete
    uint64_t read = 0;       // bytes read from the file
    uint64_t heldAt = 0;     // the file offset of buf[0], always the start of a line
    bool skipping = false;   // passing over the rest of an over-long line
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      auto n = file_->Read(std::span<char>(buf + len, kReadChunk));
      if (!n) return;  // a file that cannot be read on is passed over
      if (*n == 0) break;
      // A short read that reaches the size the file had when opened is its end: most
      // files fit in one piece, so this spares each of them a second read to learn it.
      const bool ended = *n < kReadChunk && read + *n >= file_->status().size;
      size_t start = len;
      len += *n;
      read += *n;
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
        len -= last + 1;
        // The bytes after the last line break are the end of what was read, in one piece.
        const uint64_t nextAt = read - len;
        if (!lines(std::string_view(buf, last + 1), heldAt, nextAt)) return;
        std::memmove(buf, buf + last + 1, len);
        heldAt = nextAt;
      }
      if (len > kSearchLineBytes) {
        len = kSearchLineBytes;
        skipping = true;
      }
      if (ended) break;
    }
    // The piece after the last line break is a line of its own, even when empty.
    std::string_view tail(buf, len);
    if (matcher_.Matches(tail)) {
      catchUp(heldAt);
      add(lineNumber_, tail);
    }
  }

 private:
  // A run of whole lines, each ending in "\n", from file offset `at` to `end`; false
  // once the file has given as many lines as can be shown.
  bool lines(std::string_view run, uint64_t at, uint64_t end) {
    if (!matcher_.MayMatchRun(run)) return true;
    catchUp(at);
    while (!run.empty()) {
      size_t nl = run.find('\n');
      // A line that came whole within one read may still be over the bound.
      std::string_view text = run.substr(0, std::min(nl, kSearchLineBytes));
      if (matcher_.Matches(text) && !add(lineNumber_, text)) return false;
      ++lineNumber_;
      run.remove_prefix(nl + 1);
    }
    countedTo_ = end;
    return true;
  }

  bool add(int64_t number, std::string_view text) {
    if (out_.lines.empty()) {
      out_.heading = fmt::format("\n--- {} ---\n", std::filesystem::path(path_).lexically_normal().string());
    }
    out_.lines.push_back(fmt::format("{}: {}\n", number, TrimSpaceView(text)));
    return out_.lines.size() < static_cast<size_t>(kSearchMatchLimit);
  }

  // Counts the line breaks from where counting stopped up to file offset `at`.
  void catchUp(uint64_t at) {
    char piece[16 << 10];
    while (countedTo_ < at) {
      auto n = file_->ReadAt(countedTo_, std::span<char>(piece, std::min<uint64_t>(sizeof piece, at - countedTo_)));
      if (!n || *n == 0) break;  // the file shrank: numbers stay as counted
      lineNumber_ += std::count(piece, piece + *n, '\n');
      countedTo_ += *n;
    }
    countedTo_ = at;
  }

  const LineMatcher& matcher_;
  const std::string& path_;
  const std::atomic<bool>& stop_;
  FileMatches& out_;
  platform::RegularFile* file_ = nullptr;
  uint64_t countedTo_ = 0;  // line breaks before this offset are counted in lineNumber_
  int64_t lineNumber_ = 1;  // the number of the line that starts at countedTo_
};

// Threads that list folders and search files for one search, started as work queues
// up and ended with it. A listing goes before any file, as the walk waits on it. With
// no threads a job runs at once on the caller's thread.
class SearchPool {
 public:
  using Job = std::move_only_function<void(ScanBuffer&)>;

  explicit SearchPool(unsigned threads) : limit_(threads) {}
  ~SearchPool() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      listings_.clear();
      files_.clear();
    }
    wake_.notify_all();
  }

  template <class R>
  std::future<R> Submit(std::move_only_function<R(ScanBuffer&)> work, bool listing) {
    std::promise<R> promise;
    std::future<R> result = promise.get_future();
    Job job = [work = std::move(work), promise = std::move(promise)](ScanBuffer& buffer) mutable {
      promise.set_value(work(buffer));
    };
    if (limit_ == 0) {
      job(own_);
      return result;
    }
    {
      std::lock_guard lock(mu_);
      (listing ? listings_ : files_).push_back(std::move(job));
      if (listings_.size() + files_.size() > idle_ && threads_.size() < limit_) threads_.emplace_back([this] { serve(); });
    }
    wake_.notify_one();
    return result;
  }

  // Waits for `result`, running queued jobs on the caller's thread meanwhile: the caller
  // never sleeps while there is work, so a search does not stall on the threads being
  // woken (or, on a busy machine, scheduled) to take the next job.
  template <class R>
  R Await(std::future<R>& result) {
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      Job job;
      {
        std::lock_guard lock(mu_);
        auto& queue = listings_.empty() ? files_ : listings_;
        if (queue.empty()) break;  // every job is taken: what remains is to wait
        job = std::move(queue.front());
        queue.pop_front();
      }
      job(own_);
    }
    return result.get();
  }

 private:
  void serve() {
    ScanBuffer buffer;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return ending_ || !listings_.empty() || !files_.empty(); });
      --idle_;
      if (ending_) return;
      auto& queue = listings_.empty() ? files_ : listings_;
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job(buffer);
      lock.lock();
    }
  }

  const unsigned limit_;
  ScanBuffer own_;  // for jobs run on the caller's thread
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> listings_;
  std::deque<Job> files_;
  unsigned idle_ = 0;
  bool ending_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the queues go
};

using Listing = std::vector<platform::DirEntry>;

struct WalkedFile {
  std::string path;
  bool listedRegular = false;  // the folder listing gave it as a regular file
};

// The files under the root in walk order. Entering a folder queues the listings of all
// its subfolders at once, so they are read side by side ahead of the walk.
class Walk {
 public:
  Walk(SearchPool& pool, const std::string& root) : pool_(pool) {
    auto status = platform::StatPath(root, platform::FollowLinks::kYes);
    if (!status) return;
    if (status->type != platform::FileType::kDirectory) {
      single_ = root;
      return;
    }
    auto listing = list(root);
    enter(root, pool_.Await(listing));
  }

  std::optional<WalkedFile> Next() {
    if (single_) return WalkedFile{*std::exchange(single_, std::nullopt)};
    while (!stack_.empty()) {
      Folder& folder = stack_.back();
      if (folder.next == folder.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const size_t i = folder.next++;
      std::string path = joinPath(folder.path, folder.entries[i].name);
      const platform::FileType type = folder.entries[i].type;
      if (type != platform::FileType::kDirectory) return WalkedFile{std::move(path), type == platform::FileType::kRegular};
      Listing entries = pool_.Await(folder.listings[i]);
      enter(std::move(path), std::move(entries));
    }
    return std::nullopt;
  }

 private:
  struct Folder {
    std::string path;
    Listing entries;
    std::vector<std::future<Listing>> listings;  // of the subfolders, by entry
    size_t next = 0;
  };

  std::future<Listing> list(std::string dir) {
    return pool_.Submit<Listing>(
        [dir = std::move(dir)](ScanBuffer&) {
          auto entries = visibleEntries(dir);  // a folder that cannot be read is passed over
          return entries ? std::move(*entries) : Listing{};
        },
        true);
  }

  void enter(std::string path, Listing entries) {
    Folder folder{std::move(path), std::move(entries), {}, 0};
    folder.listings.resize(folder.entries.size());
    for (size_t i = 0; i < folder.entries.size(); ++i) {
      if (folder.entries[i].type == platform::FileType::kDirectory) {
        folder.listings[i] = list(joinPath(folder.path, folder.entries[i].name));
      }
    }
    stack_.push_back(std::move(folder));
  }

  SearchPool& pool_;
  std::optional<std::string> single_;  // a root that is not a folder
  std::vector<Folder> stack_;
};

class Search {
 public:
  Search(std::string_view keyword, const CancelToken* token, unsigned threads)
      : matcher_(keyword), token_(token), threads_(threads), pool_(threads) {}

  ~Search() { stop_ = true; }

  // Searches the root (a folder or a file). Files go to the threads in batches, and the
  // batches' results are taken in walk order while the threads search those after them.
  void Root(const std::string& root) {
    if (matcher_.NeverMatches()) return;
    Walk walk(pool_, root);
    const size_t ahead = std::max<size_t>(1, threads_ * kBatchesAheadPerThread);
    std::deque<std::future<std::vector<FileMatches>>> queued;
    std::vector<WalkedFile> batch;
    bool walked = false;
    for (;;) {
      while (!walked && queued.size() < ahead) {
        if (fired()) {
          cancelled_ = true;
          return;
        }
        auto path = walk.Next();
        if (!path) {
          walked = true;
        } else if (!isBinaryOrIgnoredExt(fileExtension(path->path))) {
          batch.push_back(std::move(*path));
        }
        if (batch.size() == kBatchFiles || (walked && !batch.empty())) {
          queued.push_back(pool_.Submit<std::vector<FileMatches>>(
              [this, files = std::move(batch)](ScanBuffer& buffer) { return scan(files, buffer); }, false));
          batch.clear();
        }
      }
      if (queued.empty()) return;
      std::vector<FileMatches> files = pool_.Await(queued.front());
      queued.pop_front();
      for (auto& file : files) {
        if (file.cancelled) {
          cancelled_ = true;
          return;
        }
        if (!take(std::move(file))) return;
      }
    }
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
  bool fired() const { return token_ && token_->Cancelled(); }

  std::vector<FileMatches> scan(const std::vector<WalkedFile>& files, ScanBuffer& buffer) {
    std::vector<FileMatches> out(files.size());
    for (size_t i = 0; i < files.size() && !stop_; ++i) {  // once stopped, the result is complete without them
      if (fired()) {
        out[i].cancelled = true;
        break;
      }
      FileScan(matcher_, files[i].path, stop_, out[i]).Run(buffer, files[i].listedRegular);
    }
    return out;
  }

  // Appends a file's block; false once the limit of lines is reached.
  bool take(FileMatches file) {
    if (file.lines.empty()) return true;
    out_ += file.heading;
    for (auto& line : file.lines) {
      out_ += line;
      if (++count_ >= kSearchMatchLimit) {
        stop_ = true;
        return false;
      }
    }
    return true;
  }

  LineMatcher matcher_;
  const CancelToken* token_;
  const unsigned threads_;
  std::atomic<bool> stop_ = false;  // the threads skip the files still queued
  std::string out_;
  int count_ = 0;
  bool cancelled_ = false;
  SearchPool pool_;  // last: its threads end before what their jobs use
};

}  // namespace

Result<std::string> searchFiles(std::string_view keyword, const std::string& root, const CancelToken* token,
                                unsigned threads) {
  Search search(keyword, token, threads);
  search.Root(root);
  if (search.cancelled()) return Fail(Error::Cancelled("搜索已取消"));
  return std::move(search).Text();
}

}  // namespace qmt
