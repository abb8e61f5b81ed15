/*
 * Decodes in one pass, stepping over both digits after each '%', so decoded bytes are not read
 * again: "%2541" gives "%41". A cut-off "%4" at the end yields nothing.
 */
#include "text/percent_encoding.hpp"

namespace tavrin {

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace tavrin
