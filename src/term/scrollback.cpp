/*
 * Keeps the newest bytes of a stream in a fixed ring: `start_` is the oldest byte, and `size_`
 * bytes follow it, wrapping at the end. Append moves both, and Snapshot unrolls the ring into one
 * string.
 */
#include "term/scrollback.h"

#include <algorithm>
#include <cstring>

namespace qmt::term {

namespace {
constexpr size_t kLineSearch = 4096;
}

void Scrollback::Append(std::string_view data) {
  const size_t cap = ring_.size();
  if (cap == 0 || data.empty()) return;
  if (data.size() >= cap) {
    // Only the newest `cap` bytes can stay.
    dropped_ = dropped_ || size_ > 0 || data.size() > cap;
    data.remove_prefix(data.size() - cap);
    std::memcpy(ring_.data(), data.data(), cap);
    start_ = 0;
    size_ = cap;
    return;
  }
  // With capacity 16, 10 bytes kept and 9 arriving, overflow is 3: size_ falls to 7, then grows to
  // 16.
  size_t overflow = size_ + data.size() > cap ? size_ + data.size() - cap : 0;
  if (overflow > 0) {
    start_ = (start_ + overflow) % cap;
    size_ -= overflow;
    dropped_ = true;
  }
  size_t end = (start_ + size_) % cap;
  // Free space may wrap, so the first copy stops at the buffer's end and the second continues at
  // index 0, with length 0 when all fitted.
  size_t first = std::min(data.size(), cap - end);
  std::memcpy(ring_.data() + end, data.data(), first);
  std::memcpy(ring_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
}

std::string Scrollback::Snapshot() const {
  std::string out(size_, '\0');
  const size_t cap = ring_.size();
  size_t first = std::min(size_, cap - start_);
  std::memcpy(out.data(), ring_.data() + start_, first);
  std::memcpy(out.data() + first, ring_.data(), size_ - first);
  if (dropped_) {
    size_t nl = out.find('\n');
    if (nl != std::string::npos && nl < kLineSearch) out.erase(0, nl + 1);
  }
  return out;
}

}  // namespace qmt::term
