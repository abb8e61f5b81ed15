#pragma once
// The scheme an address begins with: the "http" of "http://broker/". Request
// targets, management API addresses, proxy values and the masking of
// passwords all find it by this one rule.

#include <cstddef>
#include <string_view>

#include "text/ascii.hpp"

namespace tavrin {

// The length of the scheme `text` begins with (a letter, then letters,
// digits, "+", "-" or ".", ended by a colon), the colon not counted; 0 when
// it begins with none, as a text that begins with the colon does.
constexpr std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!isAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace tavrin
