/*
 * Turns an ordered JSON value into wire text by walking it recursively. Objects and arrays keep
 * their stored order and use ", " and ": " as separators. Strings go through an escaper whose
 * output is ASCII only, and scalars use the library's own dump.
 */
#include "service/json_wire.h"

#include <cstdint>

#include "platform/text.h"

namespace quorvel::service {

namespace {

using json = nlohmann::ordered_json;

void put_hex4(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

void put_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) put_hex4(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    // Invalid bytes are written as U+FFFD, one byte at a time.
    const platform::Utf8Char ch = platform::decode_utf8(s, i);
    // A zero length marks an invalid sequence, so exactly one byte is consumed and written as
    // U+FFFD.
    uint32_t cp = ch.length ? static_cast<uint32_t>(ch.code) : 0xFFFD;
    i += ch.length ? ch.length : 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_hex4(out, 0xD800 + (cp >> 10));
      put_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put_hex4(out, cp);
    }
  }
  out += '"';
}

void put_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The separator goes before every entry except the first.
        if (!first) out += ", ";
        first = false;
        put_string(out, it.key());
        out += ": ";
        put_value(out, it.value());
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        put_value(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      put_string(out, v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null have no characters to escape.
      out += v.dump();
  }
}

}  // namespace

std::string to_wire_json(const json& value) {
  std::string out;
  put_value(out, value);
  return out;
}

}  // namespace quorvel::service
