#pragma once
// Percent-encoding: each byte a rule does not keep is written "%XX". Each
// caller has its own rule (a path, a host, user information, a Location).
// Decoding is the same for every part of an address.

#include <optional>
#include <string>
#include <string_view>

#include "text/hex.hpp"

namespace tavrin {

// `text` with every byte for which `keep(byte)` is false written as '%' and
// two hexadecimal digits (upper case unless asked otherwise).
template <class Keep>
std::string percentEncoded(std::string_view text, Keep keep, HexCase letters = HexCase::Upper) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      out += '%';
      appendHexByte(out, byte, letters);
    }
  }
  return out;
}

// `text` with every "%XX" decoded (and every '+' as a space when
// `plusAsSpace`, as a form-encoded query reads it); nothing when a '%' is not
// followed by two hexadecimal digits.
inline std::optional<std::string> percentDecoded(std::string_view text, bool plusAsSpace = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plusAsSpace) {
      out += ' ';
      continue;
    }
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
