#include "runtime/stop_filter.h"

#include <cstring>

namespace quorvel::runtime {

namespace {

constexpr std::size_t npos = std::string_view::npos;

}  // namespace

TagSet::TagSet(const std::vector<std::string>& tags) {
  for (const std::string& t : tags)
    if (!t.empty()) tags_.push_back(t);
  // Counting sort by first byte keeps list order inside each group, which
  // is what settles ties between tags found at the same position.
  std::array<std::uint32_t, 257> count{};
  for (const std::string& t : tags_) ++count[static_cast<unsigned char>(t[0]) + 1];
  for (std::size_t b = 1; b < count.size(); ++b) count[b] = static_cast<std::uint32_t>(count[b] + count[b - 1]);
  first_ = count;
  order_.resize(tags_.size());
  for (std::size_t i = 0; i < tags_.size(); ++i)
    order_[count[static_cast<unsigned char>(tags_[i][0])]++] = static_cast<std::uint32_t>(i);
}

TagSet::Hit TagSet::scan(std::string_view text) const {
  if (tags_.empty()) return {};
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t p = 0; p < n; ++p) {
    const unsigned char b = static_cast<unsigned char>(data[p]);
    const std::uint32_t lo = first_[b], hi = first_[b + 1];
    if (lo == hi) continue;
    const std::size_t avail = n - p;
    bool cut_off = false;
    for (std::uint32_t i = lo; i < hi; ++i) {
      const std::string& tag = tags_[order_[i]];
      if (avail >= tag.size()) {
        if (std::memcmp(data + p, tag.data(), tag.size()) == 0) return {p, tag.size(), true};
      } else if (!cut_off && std::memcmp(data + p, tag.data(), avail) == 0) {
        cut_off = true;  // a shorter tag later in the group may still be whole here
      }
    }
    if (cut_off) return {p, 0, false};
  }
  return {};
}

TagSet::Hit TagSet::find(std::string_view text) const {
  if (tags_.empty()) return {};
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t p = 0; p < n; ++p) {
    const unsigned char b = static_cast<unsigned char>(data[p]);
    for (std::uint32_t i = first_[b]; i < first_[b + 1]; ++i) {
      const std::string& tag = tags_[order_[i]];
      if (n - p >= tag.size() && std::memcmp(data + p, tag.data(), tag.size()) == 0) return {p, tag.size(), true};
    }
  }
  return {};
}

StopFilter::StopFilter(const std::vector<std::string>& stops) : markers_(stops) {}

void StopFilter::set_stops(const std::vector<std::string>& stops) { markers_ = TagSet(stops); }

std::string_view StopFilter::feed(std::string_view piece) {
  out_.clear();
  if (hit_) return {};
  if (markers_.empty()) {
    out_.assign(piece);
    return out_;
  }
  // Nothing held (the usual case): scan the piece where it lies.
  const bool held = !buf_.empty();
  if (held) buf_.append(piece);
  const std::string_view text = held ? std::string_view(buf_) : piece;
  const TagSet::Hit h = markers_.scan(text);
  if (h.pos == npos) {
    out_.assign(text);
    buf_.clear();
  } else {
    out_.assign(text.substr(0, h.pos));
    if (h.complete) {
      hit_ = true;
      buf_.clear();
    } else if (held) {
      buf_.erase(0, h.pos);
    } else {
      buf_.assign(piece.substr(h.pos));
    }
  }
  return out_;
}

std::string_view StopFilter::flush() {
  out_.clear();
  if (!hit_) {
    // A marker may sit here behind the start of a longer one that never
    // came; the stream still ends at it.
    const TagSet::Hit h = markers_.find(buf_);
    if (h.pos != npos) {
      hit_ = true;
      buf_.resize(h.pos);
    }
    out_.swap(buf_);
  }
  buf_.clear();
  return out_;
}

}  // namespace quorvel::runtime
