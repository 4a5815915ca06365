#pragma once
// The last bytes a terminal printed, kept so that a browser attaching later sees what
// happened while none was attached. A ring of fixed capacity: appending beyond it
// drops the oldest bytes, so the memory of a terminal stays bounded however long a
// program prints.
//
// Thread contract: none of its own; the terminal session guards it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qmt::term {

class Scrollback {
 public:
  explicit Scrollback(size_t capacity) : ring_(capacity) {}

  void Append(std::string_view data);
  // What is kept, oldest first. Once older bytes have been dropped, the text starts
  // after the first line break of the kept part (when one comes within its first
  // 4 KiB), so a replay does not begin in the middle of a line or an escape sequence.
  std::string Snapshot() const;
  size_t size() const { return size_; }
  size_t capacity() const { return ring_.size(); }

 private:
  std::vector<char> ring_;
  size_t start_ = 0;  // index of the oldest byte
  size_t size_ = 0;
  bool dropped_ = false;  // bytes have been dropped from the front
};

}  // namespace qmt::term
