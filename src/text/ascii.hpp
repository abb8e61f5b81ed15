#pragma once
// ASCII character classes and letter case, the same in every locale: header
// names, tokens, schemes and hosts follow ASCII rules only.

#include <string>
#include <string_view>

namespace tavrin {

constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isAsciiAlphanumeric(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c);
}

// Whether `text` holds a control byte: one below 0x20, or DEL (0x7f).
constexpr bool containsAsciiControl(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its first byte in lower case when it is an ASCII capital: a
// system's or a library's message inside a line whose fixed wording puts its
// causes in lower case ("bind: address already in use").
inline std::string lowerFirstLetter(std::string text) {
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

// `text` without the bytes of `blanks` at either end (the whitespace a
// rule allows there: " \t" in a header value, say).
constexpr std::string_view trimmed(std::string_view text, std::string_view blanks) {
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Byte for byte, ASCII letters without regard to case; bytes beyond ASCII
// compare exactly.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace tavrin
