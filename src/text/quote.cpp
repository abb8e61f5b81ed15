/*
 * Builds the quoted text in one pass over the bytes. Each step measures the UTF-8 sequence at the
 * current position and decodes it, then copies it, puts a backslash before it or writes it as an
 * escape. A byte that begins no well-formed sequence is escaped alone and the scan goes on at the
 * next byte, so malformed input still moves the loop forward.
 */
#include "text/quote.hpp"

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tavrin {
namespace {

// Whether a code point is shown as it is.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f)) return false;
  if ((c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff) return false;
  if ((c >= 0xe000 && c <= 0xf8ff) || (c >= 0xfff9 && c <= 0xfffb)) return false;
  // The mask ignores the plane, so the last two code points of each one match: 0x1fffe and 0x1ffff
  // both give 0xfffe.
  if ((c & 0xfffe) == 0xfffe || (c >= 0xfdd0 && c <= 0xfdef)) return false;
  if ((c >= 0xe0000 && c <= 0xe007f) || c >= 0xf0000) return false;
  return true;
}

void appendEscape(std::string& out, char32_t c) {
  if (c >= '\a' && c <= '\r') {
    // The control bytes 7 to 13 have letters of their own.
    out += '\\';
    // The letters stand in code order: a newline, 10, gives index 3, the 'n'.
    out += "abtnvfr"[c - '\a'];
    return;
  }
  if (c < 0x80) {
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(c), HexCase::Lower);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHexByte(out, static_cast<unsigned char>(c >> 8), HexCase::Lower);
    appendHexByte(out, static_cast<unsigned char>(c), HexCase::Lower);
  } else {
    out += "\\U";
    // Highest byte first, leading zeros kept: U+E0001 becomes \U000e0001.
    for (int shift = 24; shift >= 0; shift -= 8)
      appendHexByte(out, static_cast<unsigned char>(c >> shift), HexCase::Lower);
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(text[i]), HexCase::Lower);
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    const char32_t c = utf8CodePoint(sequence);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out += sequence;
    } else {
      appendEscape(out, c);
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace tavrin
