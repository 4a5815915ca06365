// Head-and-tail output buffer.
#include "shell/output_buffer.h"

#include <algorithm>

namespace qmt {

void OutputBuffer::Append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < headCap_) {
    size_t take = std::min(bytes.size(), headCap_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= tailCap_) {
    omitted_ += (tail_.size() - tailStart_) + (bytes.size() - tailCap_);
    tail_.assign(bytes.substr(bytes.size() - tailCap_));
    tailStart_ = 0;
    return;
  }
  tail_.append(bytes);
  size_t live = tail_.size() - tailStart_;
  if (live > tailCap_) {
    size_t drop = live - tailCap_;
    omitted_ += drop;
    tailStart_ += drop;
    // Compact once the dead prefix is as large as the cap: amortised O(1) per byte and
    // at most twice the cap in memory.
    if (tailStart_ >= tailCap_) {
      tail_.erase(0, tailStart_);
      tailStart_ = 0;
    }
  }
}

void OutputBuffer::Clear() {
  head_.clear();
  tail_.clear();
  tailStart_ = 0;
  total_ = 0;
  omitted_ = 0;
  // Give back the memory of a large command.
  if (head_.capacity() > 64 * 1024) head_.shrink_to_fit();
  if (tail_.capacity() > 64 * 1024) tail_.shrink_to_fit();
}

std::string OutputBuffer::OmittedLine(uint64_t omitted) {
  return "\n...（输出过长，中间省略了 " + std::to_string(omitted) + " 字节）...\n";
}

std::string OutputBuffer::Snapshot() const {
  std::string out;
  std::string_view t = tail();
  if (omitted_ == 0) {
    out.reserve(head_.size() + t.size());
    out += head_;
    out += t;
    return out;
  }
  std::string line = OmittedLine(omitted_);
  out.reserve(head_.size() + line.size() + t.size());
  out += head_;
  out += line;
  out += t;
  return out;
}

bool OutputBuffer::ContainsSince(std::string_view needle, uint64_t from) const {
  if (needle.empty()) return false;
  uint64_t back = needle.size() - 1;
  uint64_t start = from > back ? from - back : 0;
  // Head covers stream positions [0, head.size()).
  if (start < head_.size()) {
    // A needle may straddle head and tail only when nothing was omitted.
    std::string_view h(head_);
    if (h.substr(start).find(needle) != std::string_view::npos) return true;
    if (omitted_ == 0 && !tail().empty()) {
      size_t keep = std::min<size_t>(back, h.size() - start);
      std::string joint(h.substr(h.size() - keep));
      joint.append(tail().substr(0, std::min(back, tail().size())));
      if (joint.find(needle) != std::string::npos) return true;
    }
    start = head_.size();
  }
  std::string_view t = tail();
  uint64_t tailBegin = total_ - t.size();
  size_t offset = start > tailBegin ? static_cast<size_t>(start - tailBegin) : 0;
  if (offset >= t.size()) return false;
  return t.substr(offset).find(needle) != std::string_view::npos;
}

}  // namespace qmt
