#include "scrape/address/password_masking.hpp"

#include <algorithm>
#include <optional>

#include "text/ascii.hpp"
#include "text/percent_encoding.hpp"
#include "text/url_scheme.hpp"

namespace tavrin {

namespace {

// Where a password lies in `text`: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The password of the segment [start, end) of `text`, if it holds one.
std::optional<Span> passwordInSegment(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  // "http:user:password@host": the scheme is no user name. Blanks before it
  // are a typo ("  http:u:p@h").
  std::size_t from = start;
  while (from < at && static_cast<unsigned char>(text[from]) <= 0x20) ++from;
  const std::string_view word = text.substr(from, at - from);
  const std::string_view scheme = word.substr(0, schemeLength(word));
  if (equalsIgnoringAsciiCase(scheme, "http") || equalsIgnoringAsciiCase(scheme, "https")) {
    from += scheme.size() + 1;
  } else {
    from = start;
  }
  const std::size_t colon = text.substr(0, at).find(':', from);
  if (colon == std::string_view::npos) return std::nullopt;
  return Span{colon + 1, at};
}

// Every password of `text`, in order.
std::vector<Span> passwordSpans(std::string_view text) {
  // The query and the fragment hold no user information.
  const std::size_t limit = std::min(text.find_first_of("?#"), text.size());
  std::vector<Span> spans;
  for (std::size_t start = 0; start <= limit;) {
    const std::size_t end = std::min(text.find('/', start), limit);
    if (std::optional<Span> span = passwordInSegment(text, start, end)) spans.push_back(*span);
    start = end + 1;
  }
  return spans;
}

}  // namespace

std::string redactedAddressText(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : passwordSpans(text)) {
    out += text.substr(copied, span.begin - copied);
    out += "***";
    copied = span.end;
  }
  out += text.substr(copied);
  return out;
}

std::vector<std::string_view> writtenPasswords(std::string_view text) {
  std::vector<std::string_view> passwords;
  for (const Span& span : passwordSpans(text)) {
    passwords.push_back(text.substr(span.begin, span.end - span.begin));
  }
  return passwords;
}

std::vector<std::string> passwordsInAddress(std::string_view text) {
  std::vector<std::string> passwords;
  for (const std::string_view written : writtenPasswords(text)) {
    std::optional<std::string> decoded = percentDecoded(written);
    passwords.push_back(decoded ? std::move(*decoded) : std::string(written));
  }
  return passwords;
}

std::string withAddressMasked(std::string_view text, std::string_view address) {
  if (address.empty()) return std::string(text);
  const std::string masked = redactedAddressText(address);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(address); at != std::string_view::npos;
       at = text.find(address, copied)) {
    out += text.substr(copied, at - copied);
    out += masked;
    copied = at + address.size();
  }
  out += text.substr(copied);
  return out;
}

}  // namespace tavrin
