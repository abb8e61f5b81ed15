/*
 * Makes text valid Unicode at two stages: assignText mends the bytes of a value already decoded,
 * withLoneSurrogatesReplaced the escapes of a JSON body still to be parsed. Both scan left to
 * right and keep no state between calls.
 */
#include "scrape/listing/listing_text_repair.hpp"

#include <cstring>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tavrin::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code unit of the \u escape whose backslash is at `at`, or -1.
long escapedUnit(std::string_view body, std::size_t at) {
  if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hexDigitValue(body[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

}  // namespace

void assignText(std::string& field, std::string_view text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  // The well-formed start is copied in one go; the loop below begins at the first bad byte.
  field.assign(text.data(), i);
  if (i == size) return;
  while (i < size) {
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) {
      field.append(kReplacement);
      // One byte at a time, so a cut-off E2 82 gives two U+FFFD.
      ++i;
    } else {
      field.append(text.data() + i, n);
      i += n;
    }
  }
}

std::optional<std::string> withLoneSurrogatesReplaced(std::string_view body) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while (true) {
    const void* hit =
        i < body.size() ? std::memchr(body.data() + i, '\\', body.size() - i) : nullptr;
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - body.data());
    const long unit = escapedUnit(body, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;  // any other escape, or a broken one
      continue;
    }
    if (unit <= 0xDBFF) {
      const long next = escapedUnit(body, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    }
    if (!out) out.emplace(body);
    // Four digits for four, so `i` fits both `body` and `out`.
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

}  // namespace tavrin::detail
