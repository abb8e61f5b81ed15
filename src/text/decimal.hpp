#pragma once
// Writing integers in decimal, without locale and without a temporary
// string.

#include <charconv>
#include <concepts>
#include <limits>
#include <string>

namespace tavrin {

// Appends `value` in decimal, with a minus sign when negative.
template <std::integral Integer>
void appendDecimal(std::string& out, Integer value) {
  char digits[std::numeric_limits<Integer>::digits10 + 2];  // every digit and a sign
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // cannot fail: the buffer holds the longest value
  out.append(digits, end);
}

}  // namespace tavrin
