#include "scrape/address/password_masking.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace tavrin {

std::string redactedAddressText(std::string_view text) {
  // The scheme as the parser reads it: a letter, then letters, digits, "+",
  // "-" or "."; then a colon.
  std::size_t afterScheme = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAsciiLetter(c)) continue;
    if (i > 0 && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) afterScheme = i + 1;
    break;
  }
  // Where the user information would begin: after "//" when the address has
  // an authority; after the scheme when it is one this client speaks
  // ("http:user:password@host"); otherwise at the start, since what reads as
  // a scheme may be the user name of an address written without one
  // ("user:password@host:port").
  std::size_t start = 0;
  if (text.substr(afterScheme, 2) == "//") {
    start = afterScheme + 2;
  } else if (afterScheme > 0) {
    std::string scheme(text.substr(0, afterScheme - 1));
    for (char& c : scheme) c = lowerAscii(c);
    if (scheme == "http" || scheme == "https") start = afterScheme;
  }
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = text.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

}  // namespace tavrin
