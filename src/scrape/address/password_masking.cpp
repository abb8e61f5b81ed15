#include "scrape/address/password_masking.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include "text/ascii.hpp"
#include "text/percent_encoding.hpp"
#include "text/url_scheme.hpp"

namespace tavrin {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Where a password lies in `text`: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
  bool operator==(const Span&) const = default;
  bool operator<(const Span& other) const {
    return std::tie(begin, end) < std::tie(other.begin, other.end);
  }
};

// The reading of the segments of one text. What a segment's reading looks
// for beyond its own bytes (its last "@", the first ":" after where its user
// name may begin, where it ends) is found for every position at once, in
// one pass each way, so that reading a segment costs no more than its own
// length: a list of thousands of addresses is read from each of their
// starts without scanning the text again from each.
class SegmentReading {
 public:
  explicit SegmentReading(std::string_view text)
      : text_(text),
        lastAt_(text.size() + 1, kNone),
        nextColon_(text.size() + 1, text.size()),
        nextSlash_(text.size() + 1, text.size()),
        nextStop_(text.size() + 1, text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      lastAt_[i + 1] = text[i] == '@' ? i : lastAt_[i];
    }
    for (std::size_t i = text.size(); i-- > 0;) {
      nextColon_[i] = text[i] == ':' ? i : nextColon_[i + 1];
      nextSlash_[i] = text[i] == '/' ? i : nextSlash_[i + 1];
      nextStop_[i] = text[i] == '?' || text[i] == '#' ? i : nextStop_[i + 1];
    }
  }

  // The password of the segment that begins at `start`: up to the next "/"
  // or, as the query and the fragment hold no user information, the first
  // "?" or "#" at or after `start`.
  std::optional<Span> passwordOfSegmentAt(std::size_t start) const {
    const std::size_t end = std::min(nextSlash_[start], nextStop_[start]);
    const std::size_t at = lastAt_[end];
    if (at == kNone || at < start) return std::nullopt;
    // "http:user:password@host": the scheme is no user name. Blanks before
    // it are a typo ("  http:u:p@h").
    std::size_t from = start;
    while (from < at && static_cast<unsigned char>(text_[from]) <= 0x20) ++from;
    const std::string_view word = text_.substr(from, at - from);
    const std::string_view scheme = word.substr(0, schemeLength(word));
    if (equalsIgnoringAsciiCase(scheme, "http") || equalsIgnoringAsciiCase(scheme, "https")) {
      from += scheme.size() + 1;
    } else {
      from = start;
    }
    const std::size_t colon = nextColon_[from];
    if (colon >= at) return std::nullopt;
    return Span{colon + 1, at};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> lastAt_;     // [i]: the last "@" before i
  std::vector<std::size_t> nextColon_;  // [i]: the first ":" at or after i
  std::vector<std::size_t> nextSlash_;  // [i]: the first "/" at or after i
  std::vector<std::size_t> nextStop_;   // [i]: the first "?" or "#" at or after i
};

// Every password of `text` read from each address start (its start, and
// after each `separator` when there is one) to its end: the segments are
// the one from each start and the one after each "/" that no "?" or "#"
// stands before since the last start. Each once, in order.
std::vector<Span> passwordSpans(std::string_view text, std::optional<char> separator) {
  const SegmentReading reading(text);
  std::vector<Span> spans;
  auto read = [&](std::size_t start) {
    if (std::optional<Span> span = reading.passwordOfSegmentAt(start)) spans.push_back(*span);
  };
  bool beforeQuery = true;  // no "?" or "#" since the last address start
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == 0 || (separator && text[i - 1] == *separator)) {
      read(i);
      beforeQuery = true;
    }
    if (i == text.size()) break;
    if (text[i] == '?' || text[i] == '#') {
      beforeQuery = false;
    } else if (text[i] == '/' && beforeQuery) {
      read(i + 1);
    }
  }
  // Two starts before the same segment find its password twice.
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

std::vector<std::string_view> passwordsAt(std::string_view text, const std::vector<Span>& spans) {
  std::vector<std::string_view> passwords;
  passwords.reserve(spans.size());
  for (const Span& span : spans)
    passwords.push_back(text.substr(span.begin, span.end - span.begin));
  return passwords;
}

// Each percent-decoded, or as written when it holds a faulty escape.
std::vector<std::string> decoded(const std::vector<std::string_view>& written) {
  std::vector<std::string> passwords;
  passwords.reserve(written.size());
  for (const std::string_view password : written) {
    std::optional<std::string> plain = percentDecoded(password);
    passwords.push_back(plain ? std::move(*plain) : std::string(password));
  }
  return passwords;
}

}  // namespace

std::string redactedAddressText(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : passwordSpans(text, std::nullopt)) {
    out += text.substr(copied, span.begin - copied);
    out += "***";
    copied = span.end;
  }
  out += text.substr(copied);
  return out;
}

std::vector<std::string_view> writtenPasswords(std::string_view text) {
  return passwordsAt(text, passwordSpans(text, std::nullopt));
}

std::vector<std::string_view> writtenPasswordsInList(std::string_view text, char separator) {
  return passwordsAt(text, passwordSpans(text, separator));
}

std::vector<std::string> passwordsInAddress(std::string_view text) {
  return decoded(writtenPasswords(text));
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
