#pragma once
// The management API's queue name filter, as the broker applies it to its
// paged listing (GET /api/queues?page=...&name=FILTER), for the listing the
// broker gives unpaged and unfiltered: the exporter filters that one itself,
// and must keep exactly the queues the broker would.
//
// The broker (RabbitMQ 3.10's management plugin) reads the request's query
// with the rules below, and matches a queue when its lowered filter is a
// substring of its lowered name, both lowered byte by byte with the Latin-1
// rule: bytes 0x41-0x5A, 0xC0-0xD6 and 0xD8-0xDE gain 0x20, every other
// byte stays. It applies that to the UTF-8 bytes of the names as if each
// byte were a Latin-1 character: non-ASCII letters never fold ("É" does not
// match "é"), and a UTF-8 lead byte may fold onto another ("é", C3 A9,
// matches "㩀", E3 A9 80). An empty filter matches every queue.
//
// The query as the broker reads it: split at "&", empty pieces skipped; a
// piece's key is the text before its first "=", its value the rest; "+" in
// either stands for a space and "%HH" for the byte HH; the first "name" is
// the filter. With "use_regex=true" (its first value exactly that) the
// broker matches a regular expression instead, which no small filter
// follows; "page" and "page_size" make the broker page and filter the
// listing itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class NameFilter {
 public:
  // The filter the broker applies to a listing request with the query
  // `rawQuery` (as sent, without "?"). Nothing when this class cannot follow
  // the broker there, and the broker's own paged listing must be read: the
  // query asks for a regular expression or for paging, names "name" or
  // "use_regex" without a value, or cannot be read at all (a "%" without two
  // hexadecimal digits, an empty key: the broker answers 400).
  static std::optional<NameFilter> fromQuery(std::string_view rawQuery);

  // Whether the broker's filter keeps the queue named `name`. Time grows
  // with the lengths of the name and the filter added, never multiplied.
  bool matches(std::string_view name) const;

  // The filter, decoded and lowered; empty: every queue.
  const std::string& lowered() const { return lowered_; }

 private:
  explicit NameFilter(std::string lowered);

  std::string lowered_;
  // For each prefix of the lowered filter, the length of its longest proper
  // prefix that is also its suffix: where a partial match goes on after a
  // mismatch.
  std::vector<std::size_t> fallback_;
};

// A byte lowered as the broker lowers names and filters.
constexpr char lowerLatin1(char c) {
  const auto b = static_cast<unsigned char>(c);
  const bool upper =
      (b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE);
  return upper ? static_cast<char>(b + 0x20) : c;
}

}  // namespace tavrin
