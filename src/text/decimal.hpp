#pragma once
// Integers in decimal: written without locale and without a temporary
// string, and a count read back.

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Appends `value` in decimal, with a minus sign when negative.
template <std::integral Integer>
void appendDecimal(std::string& out, Integer value) {
  char digits[std::numeric_limits<Integer>::digits10 + 2];  // every digit and a sign
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // cannot fail: the buffer holds the longest value
  out.append(digits, end);
}

// The count `text` writes in decimal digits alone, as a Content-Length value
// does: no sign, no blanks, at most 18 digits (so that it fits whatever is
// added to it). Nothing for any other text, the empty one included.
constexpr std::optional<long long> readDecimalCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  return count;
}

}  // namespace tavrin
