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

// `text` with every "%XX" decoded; nothing when a '%' is not followed by two
// hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace tavrin
