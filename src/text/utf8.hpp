#pragma once
// Well-formed UTF-8: the length of the sequence at the start of a text, and
// the code point it encodes. Inline, since the listing decoder asks for every
// byte of every name it keeps.

#include <cstddef>
#include <string_view>

namespace tavrin {

// The length (1 to 4) of the well-formed UTF-8 sequence `text` begins with,
// or 0 when it begins with none (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, a cut-off sequence, or an empty
// text).
constexpr std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && at(i) >= low && at(i) <= high;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    return continues(1, low, high) && continues(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong form
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

// The code point of `sequence`, one whole well-formed sequence (as measured
// by utf8SequenceLength).
constexpr char32_t utf8CodePoint(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  char32_t point = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i)
    point = point << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return point;
}

}  // namespace tavrin
