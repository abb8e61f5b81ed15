#pragma once
// Hexadecimal digits: reading one, and writing a byte as two.

#include <string>

namespace tavrin {

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { Upper, Lower };

// Appends `byte` as two hexadecimal digits: upper case for percent escapes
// ("%2F"), lower case where the text wants it ("\x1f").
inline void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::Upper) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace tavrin
