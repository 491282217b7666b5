/*
 * Reads JSON values leniently. as_int() accepts booleans, integers, floats truncated toward zero
 * and decimal strings; truthy() treats null, zero and empties as false; json_error_text() strips
 * nlohmann's exception prefix from a message.
 */
#include "platform/loose_json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace quorvel::platform {

std::optional<std::int64_t> as_int(const nlohmann::ordered_json& value) {
  // true gives 1 and false gives 0.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned first: is_number_integer() is true for both kinds.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Values of 2^63 and up do not fit int64 and give nothing.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Truncation is toward zero, so 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.get<double>());
    // 2^63 is the first double beyond the range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // Null, arrays and objects give nothing.
  if (!value.is_string()) return std::nullopt;

  std::string_view text = value.get_ref<const std::string&>();
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(BLANKS);
  if (b == std::string_view::npos) return std::nullopt;
  // Surrounding blanks are dropped, so " +42\n" becomes "+42".
  text = text.substr(b, text.find_last_not_of(BLANKS) - b + 1);
  const bool plus = text.front() == '+';
  // from_chars accepts no leading '+', so one is removed here. "+-5" is then refused, while "-5"
  // is parsed directly.
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Out-of-range text, where ec is result_out_of_range, gives nothing, as do trailing characters
  // such as "12abc" or "1.5".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool truthy(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  // NaN compares unequal to zero and so counts as true.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Any remaining kind, such as a binary value, counts as true.
  return true;
}

std::string json_error_text(const std::string& what) {
  // A message such as "[json.exception.parse_error.101] parse error ..." loses everything up to
  // and including "] "; other messages come back unchanged.
  if (what.rfind("[json.exception", 0) == 0) {
    if (std::size_t end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace quorvel::platform
