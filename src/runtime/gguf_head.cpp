#include "runtime/gguf_head.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace quorvel::runtime::gguf_head {

namespace fs = std::filesystem;

namespace {

// GGUF value type codes.
constexpr std::uint32_t TYPE_STRING = 8;
constexpr std::uint32_t TYPE_ARRAY = 9;

// Width of each fixed-size value type; 0 for strings, arrays and codes we do
// not know (nothing is stepped over for those).
constexpr std::array<std::uint64_t, 13> GGUF_FIXED{1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

std::uint64_t fixed_width(std::uint32_t type) { return type < GGUF_FIXED.size() ? GGUF_FIXED[type] : 0; }

// The integer types whose values count as layer or expert numbers.
bool is_int_type(std::uint32_t type) {
  return type == 2 || type == 3 || type == 4 || type == 5 || type == 10 || type == 11;
}
bool is_signed_type(std::uint32_t type) { return type == 3 || type == 5 || type == 11; }

// Real keys are a few dozen bytes and architecture names shorter still;
// anything far beyond these is a damaged or hostile header, not a model.
constexpr std::uint64_t MAX_KEY_BYTES = 64 * 1024;
constexpr std::uint64_t MAX_TEXT_BYTES = 64 * 1024;
// Arrays may nest; the depth is bounded so a crafted file cannot exhaust
// the stack.
constexpr int MAX_ARRAY_DEPTH = 8;

constexpr std::string_view ARCH_KEY = "general.architecture";
constexpr std::string_view LAYERS_SUFFIX = ".block_count";
constexpr std::string_view EXPERTS_SUFFIX = ".expert_count";

// Sequential reading of one file through a buffer of our own, so stepping
// over the hundreds of thousands of short vocabulary strings costs no system
// call each. Every read and skip is checked against the file's size first.
class HeaderReader {
 public:
  explicit HeaderReader(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    size_ = fs::file_size(path, ec);
    if (ec) return;
    in_.open(path, std::ios::binary);
  }

  bool is_open() const { return in_.is_open(); }

  std::uint64_t remaining() const { return size_ - pos_; }

  bool read(void* dst, std::uint64_t n) {
    if (n > remaining()) return false;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) {
        if (!refill()) return false;
      }
      std::uint64_t offset = pos_ - buf_start_;
      std::uint64_t take = std::min<std::uint64_t>(n, buf_len_ - offset);
      std::copy_n(buf_.data() + offset, take, out);
      out += take;
      pos_ += take;
      n -= take;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

  bool read_u32(std::uint32_t& v) { return read_le(v); }
  bool read_u64(std::uint64_t& v) { return read_le(v); }

  // A signed or unsigned little-endian integer of `width` bytes.
  bool read_int(std::uint64_t width, bool is_signed, std::int64_t& v) {
    std::array<unsigned char, 8> b{};
    if (width == 0 || width > b.size() || !read(b.data(), width)) return false;
    std::uint64_t u = 0;
    for (std::uint64_t i = 0; i < width; ++i) u |= std::uint64_t(b[i]) << (8 * i);
    if (is_signed && width < 8 && ((u >> (8 * width - 1)) & 1)) u |= ~std::uint64_t(0) << (8 * width);
    v = static_cast<std::int64_t>(u);
    return true;
  }

  // `n` bytes as text; fails rather than allocating past `cap`.
  bool read_text(std::uint64_t n, std::uint64_t cap, std::string& out) {
    if (n > cap || n > remaining()) return false;
    out.assign(static_cast<std::size_t>(n), '\0');
    return read(out.data(), n);
  }

 private:
  template <typename T>
  bool read_le(T& v) {
    std::array<unsigned char, sizeof(T)> b{};
    if (!read(b.data(), b.size())) return false;
    T u = 0;
    for (std::size_t i = 0; i < b.size(); ++i) u |= T(b[i]) << (8 * i);
    v = u;
    return true;
  }

  bool refill() {
    buf_start_ = pos_;
    buf_len_ = 0;
    std::uint64_t want = std::min<std::uint64_t>(buf_.size(), remaining());
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos_));
    if (!in_) return false;
    in_.read(buf_.data(), static_cast<std::streamsize>(want));
    buf_len_ = static_cast<std::uint64_t>(in_.gcount());
    return buf_len_ > 0;
  }

  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  std::uint64_t buf_start_ = 0;
  std::uint64_t buf_len_ = 0;
};

// Steps over one value of `type` without keeping it. Counts are checked
// against what is left of the file before any loop runs on them.
bool skip_value(HeaderReader& r, std::uint32_t type, int depth) {
  if (type == TYPE_STRING) {
    std::uint64_t len = 0;
    return r.read_u64(len) && r.skip(len);
  }
  if (type != TYPE_ARRAY) return r.skip(fixed_width(type));

  if (depth >= MAX_ARRAY_DEPTH) return false;
  std::uint32_t elem = 0;
  std::uint64_t count = 0;
  if (!r.read_u32(elem) || !r.read_u64(count)) return false;
  if (elem != TYPE_STRING && elem != TYPE_ARRAY) {
    std::uint64_t width = fixed_width(elem);
    if (width != 0 && count > r.remaining() / width) return false;
    return r.skip(count * width);
  }
  // Each string needs at least its 8-byte length, each array its 12-byte head.
  const std::uint64_t least = elem == TYPE_STRING ? 8 : 12;
  if (count > r.remaining() / least) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!skip_value(r, elem, depth + 1)) return false;
  }
  return true;
}

// Text as UTF-8, each byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
std::string utf8_replaced(std::string_view in) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < len && i + good < in.size()) {
      const auto t = static_cast<unsigned char>(in[i + good]);
      const unsigned char tlo = good == 1 ? lo : 0x80, thi = good == 1 ? hi : 0xBF;
      if (t < tlo || t > thi) break;
      ++good;
    }
    if (good == len) {
      out.append(in.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    i += good;
  }
  return out;
}

// Opens the file, checks the magic and reads the key/value count.
bool open_header(HeaderReader& r, std::uint64_t& kv_count) {
  if (!r.is_open()) return false;
  std::array<char, 4> magic{};
  if (!r.read(magic.data(), magic.size()) || std::string_view(magic.data(), magic.size()) != "GGUF") return false;
  std::uint32_t version = 0;
  std::uint64_t tensors = 0;
  return r.read_u32(version) && r.read_u64(tensors) && r.read_u64(kv_count);
}

bool read_key(HeaderReader& r, std::string& key, std::uint32_t& type) {
  std::uint64_t len = 0;
  return r.read_u64(len) && r.read_text(len, MAX_KEY_BYTES, key) && r.read_u32(type);
}

bool read_string_value(HeaderReader& r, std::string& out) {
  std::uint64_t len = 0;
  if (!r.read_u64(len) || !r.read_text(len, MAX_TEXT_BYTES, out)) return false;
  out = utf8_replaced(out);
  return true;
}

// The architecture name, or nothing; stops at the first matching pair.
std::optional<std::string> read_gguf_arch(const fs::path& path) {
  try {
    HeaderReader r(path);
    std::uint64_t kv_count = 0;
    if (!open_header(r, kv_count)) return std::nullopt;
    std::string key;
    for (std::uint64_t i = 0; i < kv_count; ++i) {
      std::uint32_t type = 0;
      if (!read_key(r, key, type)) return std::nullopt;
      if (type == TYPE_STRING && key == ARCH_KEY) {
        std::string arch;
        if (!read_string_value(r, arch)) return std::nullopt;
        return arch;
      }
      if (!skip_value(r, type, 0)) return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Walks the whole key/value block; a fault ends the walk with what was found.
ModelShape read_gguf_shape(const fs::path& path) {
  ModelShape shape;
  try {
    HeaderReader r(path);
    std::uint64_t kv_count = 0;
    if (!open_header(r, kv_count)) return shape;
    std::string key;
    for (std::uint64_t i = 0; i < kv_count; ++i) {
      std::uint32_t type = 0;
      if (!read_key(r, key, type)) break;
      bool ok = true;
      if (type == TYPE_STRING && key == ARCH_KEY) {
        ok = read_string_value(r, shape.arch);
      } else if (is_int_type(type) && key.ends_with(LAYERS_SUFFIX)) {
        ok = r.read_int(fixed_width(type), is_signed_type(type), shape.layers);
      } else if (is_int_type(type) && key.ends_with(EXPERTS_SUFFIX)) {
        ok = r.read_int(fixed_width(type), is_signed_type(type), shape.experts);
      } else {
        ok = skip_value(r, type, 0);
      }
      if (!ok) break;
    }
  } catch (...) {
  }
  return shape;
}

// Per-process answers by path text. The lock guards the maps only; files
// are read outside it, so two threads may read the same new file at once
// and store the same answer.
std::mutex& CACHE_LOCK() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, std::string>& ARCH_CACHE() {
  static std::unordered_map<std::string, std::string> m;
  return m;
}
std::unordered_map<std::string, ModelShape>& SHAPE_CACHE() {
  static std::unordered_map<std::string, ModelShape> m;
  return m;
}

}  // namespace

std::string model_arch(const fs::path& path) {
  const std::string key = path.string();
  {
    std::lock_guard lock(CACHE_LOCK());
    auto it = ARCH_CACHE().find(key);
    if (it != ARCH_CACHE().end()) return it->second;
  }
  std::string arch = read_gguf_arch(path).value_or("");
  if (arch.empty()) arch = "unknown";
  try {
    std::lock_guard lock(CACHE_LOCK());
    ARCH_CACHE().emplace(key, arch);
  } catch (...) {
  }
  return arch;
}

ModelShape model_shape(const fs::path& path) {
  const std::string key = path.string();
  {
    std::lock_guard lock(CACHE_LOCK());
    auto it = SHAPE_CACHE().find(key);
    if (it != SHAPE_CACHE().end()) return it->second;
  }
  ModelShape shape = read_gguf_shape(path);
  try {
    std::lock_guard lock(CACHE_LOCK());
    SHAPE_CACHE().emplace(key, shape);
  } catch (...) {
  }
  return shape;
}

}  // namespace quorvel::runtime::gguf_head
