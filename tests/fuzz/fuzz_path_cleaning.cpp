// Reading a request target and cleaning its path: the input is one target
// as it stands on a request line. Percent-decoding agrees with a plain
// decoder; the cleaned path agrees with a plain element-stack cleaning, is
// canonical and stays so when cleaned again; and the redirect to it is an
// ASCII address that, requested in turn, reaches the cleaned path and is not
// redirected again, with a body whose link cannot break out of its quotes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/request/path_cleaning.hpp"
#include "endpoint/request/request_target.hpp"
#include "text/percent_encoding.hpp"

namespace {

using namespace tavrin;

// Never returns: abort() ends the run. Callers therefore dereference an optional or take a
// substring right after a failed check without a branch of their own.
[[noreturn]] void finding(const char* what, std::string_view input) {
  std::fprintf(stderr, "path handling breaks a rule: %s\ninput: ", what);
  // The unsigned type keeps a byte such as 0xff at two hex digits; as a negative char it would be
  // widened to an int and print as ffffffff.
  for (unsigned char c : input) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Gives nothing as soon as a percent sign lacks two hex digits after it. Every other byte is
// copied as it is, a plus sign included.
std::optional<std::string> plainDecode(std::string_view text) {
  // Two alphabets of sixteen, so a position modulo 16 is the digit's value in either case: 'b' is
  // at 11, 'B' at 27, and both give 11.
  static constexpr std::string_view kHex = "0123456789abcdef0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // i is below the size here, so the subtraction cannot wrap; "%4" at the end leaves 2 and is
    // refused.
    if (text.size() - i < 3) return std::nullopt;
    const std::size_t hi = kHex.find(text[i + 1]);
    const std::size_t lo = kHex.find(text[i + 2]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    // For "%2F", hi is 2 and lo is 31, so the byte is 2 * 16 + 15 = 47, a slash.
    out += static_cast<char>((hi % 16) * 16 + lo % 16);
    i += 2;
  }
  return out;
}

// Elements pushed and popped on a stack, then joined.
std::string plainClean(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t from = 0;
  // The bound includes the size itself, so an empty path or one ending in a slash yields a last
  // empty element, which is dropped below. from then becomes size + 1 and ends the loop.
  while (from <= path.size()) {
    std::size_t to = path.find('/', from);
    if (to == std::string_view::npos) to = path.size();
    const std::string_view element = path.substr(from, to - from);
    if (element == "..") {
      // With nothing left to pop, ".." is ignored, so "/../a" gives "/a" and never climbs above
      // the root.
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    from = to + 1;
  }
  std::string out;
  for (std::string_view element : kept) {
    out += '/';
    out += element;
  }
  if (out.empty()) return "/";
  // Only a literal last slash is kept: "/a/b/" stays as it is, while "/a/." becomes "/a".
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

// Canonical means rooted, with no empty, "." or ".." element; a single trailing slash is allowed.
bool isCanonical(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  if (p.find("/./") != std::string_view::npos || p.find("/../") != std::string_view::npos)
    return false;
  const auto endsWith = [&](std::string_view s) {
    return p.size() >= s.size() && p.substr(p.size() - s.size()) == s;
  };
  // The searches above need a slash after the dots, so "/a/.." passes them and is caught only
  // here.
  return !endsWith("/.") && !endsWith("/..");
}

// Undoes one level in a single pass: "&amp;lt;" gives "&lt;", since output is not scanned again.
// wellFormed turns false at a raw markup character or an ampersand that starts none of the five
// references, but the text is still copied through to the end.
std::string plainUnescapeHtml(std::string_view text, bool& wellFormed) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  wellFormed = true;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '<' || text[i] == '>' || text[i] == '"' || text[i] == '\'') wellFormed = false;
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool matched = false;
    for (const auto& [reference, c] : kReferences) {
      if (text.substr(i, reference.size()) == reference) {
        out += c;
        i += reference.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      wellFormed = false;
      out += text[i++];
    }
  }
  return out;
}

// path is what gets cleaned; input serves only the report, and differs from path when the path was
// decoded out of a target.
void checkCleaning(std::string_view path, std::string_view input) {
  const std::string cleaned = cleanPath(path);
  if (!isCanonical(cleaned)) finding("cleaned path is not canonical", input);
  if (cleanPath(cleaned) != cleaned) finding("cleaning twice changes the path", input);
  if (cleaned != plainClean(path))
    finding("cleaned path differs from the element-stack cleaning", input);
  if (isCanonical(path) && cleaned != path) finding("a canonical path was changed", input);
}

// Expects cleaned to be a result of cleanPath already, and rawQuery to come without its question
// mark.
void checkRedirect(const std::string& cleaned, const std::string& rawQuery,
                   std::string_view input) {
  const Redirect redirect = redirectTo(cleaned, rawQuery);
  const std::string& location = redirect.location;
  for (unsigned char c : location) {
    if (c <= 0x20 || c >= 0x7f) finding("Location holds a byte outside printable ASCII", input);
  }
  // The first question mark must be the separator. One belonging to the path has to be escaped, or
  // the path would be cut short here and fail the comparison below.
  const std::size_t question = location.find('?');
  if (rawQuery.empty() != (question == std::string::npos)) finding("Location query mark", input);
  const std::optional<std::string> decoded = plainDecode(location.substr(0, question));
  if (!decoded || *decoded != cleaned)
    finding("Location path does not decode to the cleaned path", input);
  if (question != std::string::npos && location.substr(question + 1) != escapeNonAscii(rawQuery))
    finding("Location query is not the request's query", input);

  // Following the redirect reaches the cleaned path and is not redirected again.
  const std::optional<RequestTarget> next = parseRequestTarget("GET", location);
  if (!next || next->path != cleaned || cleanPath(next->path) != next->path)
    finding("the redirect does not lead to the cleaned path", input);

  const std::string_view kOpen = "<a href=\"";
  const std::string_view kClose = "\">Moved Permanently</a>.\n\n";
  const std::string& body = redirect.body;
  // The size is tested first because the subtractions here and below would wrap on a shorter body.
  if (body.size() < kOpen.size() + kClose.size() || body.substr(0, kOpen.size()) != kOpen ||
      body.substr(body.size() - kClose.size()) != kClose)
    finding("redirect body shape", input);
  bool wellFormed = false;
  const std::string href = plainUnescapeHtml(
      std::string_view(body).substr(kOpen.size(), body.size() - kOpen.size() - kClose.size()),
      wellFormed);
  if (!wellFormed) finding("the link holds a raw markup character", input);
  const std::size_t hrefQuestion = href.find('?');
  const std::optional<std::string> hrefPath = plainDecode(href.substr(0, hrefQuestion));
  if (!hrefPath || *hrefPath != cleaned)
    finding("the link does not lead to the cleaned path", input);
  // The link's query may stand either as sent or with its non-ASCII bytes escaped; both are
  // accepted.
  if (!rawQuery.empty() && href.substr(hrefQuestion + 1) != rawQuery &&
      href.substr(hrefQuestion + 1) != escapeNonAscii(rawQuery))
    finding("the link's query", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The cleaning alone, on any bytes.
  checkCleaning(input, input);

  // Character references: undone, they give the text back.
  bool wellFormed = false;
  // The left operand runs first and sets wellFormed, so the right one reads this call's result.
  if (plainUnescapeHtml(escapeHtml(input), wellFormed) != input || !wellFormed)
    finding("escapeHtml does not round-trip", input);

  const std::optional<std::string> decoded = percentDecoded(input);
  const std::optional<std::string> expected = plainDecode(input);
  if (decoded.has_value() != expected.has_value() || (decoded && *decoded != *expected))
    finding("percentDecoded differs from the plain decoder", input);

  // A target as it can stand on a request line: no spaces.
  if (input.find(' ') != std::string_view::npos) return 0;
  for (const char* method : {"GET", "CONNECT"}) {
    const std::optional<RequestTarget> target = parseRequestTarget(method, input);
    if (!target) continue;
    if (!target->path.empty() && target->path != "*" && target->path.front() != '/')
      finding("a read target's path does not begin with a slash", input);
    for (unsigned char c : input) {
      if (c < 0x20 || c == 0x7f) finding("a target with a control byte was read", input);
    }
  }
  if (input.empty() || input.front() != '/') return 0;

  // The origin form: the path percent-decoded, the query as sent.
  const std::size_t question = input.find('?');
  const std::optional<RequestTarget> target = parseRequestTarget("GET", input);
  bool control = false;
  for (unsigned char c : input) control = control || c < 0x20 || c == 0x7f;
  const std::optional<std::string> path = plainDecode(input.substr(0, question));
  // A target is read exactly when it has no raw control byte anywhere and its path decodes. A
  // broken escape in the query does not matter: "/a?%zz" is accepted.
  if (target.has_value() != (!control && path.has_value()))
    finding("origin-form target accepted or refused wrongly", input);
  // Past this point path holds a value too, since the check above has tied the two together.
  if (!target) return 0;
  if (target->path != *path) finding("target path is not the decoded path", input);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : input.substr(question + 1);
  if (target->rawQuery != query) finding("target query is not the raw query", input);

  checkCleaning(target->path, input);
  const std::string cleaned = cleanPath(target->path);
  // A redirect is examined only where cleaning changes the path.
  if (cleaned != target->path) checkRedirect(cleaned, target->rawQuery, input);
  return 0;
}
