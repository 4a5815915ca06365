#pragma once
// The output of one command as kept by a session: the first and the last bytes, with
// the middle left out once the output is larger than both, so that memory stays flat
// and each look at it costs the same however much a command prints. The end mark
// always arrives last, so it is always among the kept bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmt {

class OutputBuffer {
 public:
  static constexpr size_t kDefaultHeadBytes = size_t{1} << 20;  // first 1 MiB
  static constexpr size_t kDefaultTailBytes = size_t{2} << 20;  // last 2 MiB

  explicit OutputBuffer(size_t headBytes = kDefaultHeadBytes, size_t tailBytes = kDefaultTailBytes)
      : headCap_(headBytes), tailCap_(tailBytes) {}

  void Append(std::string_view bytes);
  void Clear();

  // Every byte appended since the last Clear (kept or not).
  uint64_t total() const { return total_; }
  uint64_t omitted() const { return omitted_; }
  bool empty() const { return total_ == 0; }

  // The kept bytes; when some were left out, a line saying how many stands between the
  // first and the last part.
  std::string Snapshot() const;

  // True when `needle` occurs in the kept bytes at or after stream position `from`
  // (positions count every appended byte); the search starts needle.size() - 1 bytes
  // earlier so a needle split across appends is found.
  bool ContainsSince(std::string_view needle, uint64_t from) const;

  // The text put in place of the left-out bytes.
  static std::string OmittedLine(uint64_t omitted);

 private:
  std::string_view tail() const { return std::string_view(tail_).substr(tailStart_); }

  size_t headCap_;
  size_t tailCap_;
  std::string head_;
  std::string tail_;      // bytes after the head; the live part starts at tailStart_
  size_t tailStart_ = 0;
  uint64_t total_ = 0;
  uint64_t omitted_ = 0;
};

}  // namespace qmt
