#include "scrape/address/password_masking.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/url_scheme.hpp"

namespace tavrin {

std::string redactedAddressText(std::string_view text) {
  const std::string_view scheme = text.substr(0, schemeLength(text));
  const std::size_t afterScheme = scheme.empty() ? 0 : scheme.size() + 1;
  // Where the user information would begin: after "//" when the address has
  // an authority; after the scheme when it is one this client speaks
  // ("http:user:password@host"); otherwise at the start, since what reads as
  // a scheme may be the user name of an address written without one
  // ("user:password@host:port").
  std::size_t start = 0;
  if (text.substr(afterScheme, 2) == "//") {
    start = afterScheme + 2;
  } else if (equalsIgnoringAsciiCase(scheme, "http") || equalsIgnoringAsciiCase(scheme, "https")) {
    start = afterScheme;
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
