#include "scrape/listing/listing_members.hpp"

#include <cstddef>

#include "text/ascii.hpp"

namespace tavrin::detail {
namespace {

// The letter `key` holds at `k` matched by the name's bytes at `name[j]`:
// its number of bytes, or 0. Beside ASCII letter case, a long s (U+017F)
// stands for s and a Kelvin sign (U+212A) for k.
std::size_t foldedLetter(char key, std::string_view name, std::size_t j) {
  const char want = lowerAscii(key);
  if (lowerAscii(name[j]) == want) return 1;
  if (want == 's' && name.substr(j, 2) == "\xC5\xBF") return 2;
  if (want == 'k' && name.substr(j, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

bool foldEquals(std::string_view name, std::string_view key) {
  std::size_t j = 0;
  for (const char k : key) {
    if (j >= name.size()) return false;
    const std::size_t n = foldedLetter(k, name, j);
    if (n == 0) return false;
    j += n;
  }
  return j == name.size();
}

struct FieldKey {
  std::string_view key;
  Place place;
};

constexpr FieldKey kPageFields[] = {
    {"Items", Place::Items}, {"page_count", Place::PageCount}, {"page", Place::PageNumber}};
constexpr FieldKey kRecordFields[] = {{"consumers", Place::Consumers},
                                      {"name", Place::Name},
                                      {"node", Place::Node},
                                      {"vhost", Place::Vhost}};
constexpr FieldKey kRecordFieldsWithoutCounts[] = {{"name", Place::Name},
                                                   {"node", Place::Node},
                                                   {"vhost", Place::Vhost},
                                                   {"leader", Place::Leader}};

// Whether a key's first letter has a form beyond ASCII (s and k have).
constexpr bool beginsWithFoldedLetter(std::string_view key) {
  const char first = lowerAscii(key[0]);
  return first == 's' || first == 'k';
}

template <std::size_t N>
constexpr bool noneBeginsWithFoldedLetter(const FieldKey (&fields)[N]) {
  for (const FieldKey& f : fields) {
    if (beginsWithFoldedLetter(f.key)) return false;
  }
  return true;
}

// Most members of a record are none of the fields: a name whose first byte
// is not the first letter of a key, in either case, cannot match that key
// in any case, and is passed over without the letter-by-letter comparison.
// That holds while no key begins with s or k.
static_assert(noneBeginsWithFoldedLetter(kPageFields) && noneBeginsWithFoldedLetter(kRecordFields));

template <std::size_t N>
Place lookUp(std::string_view name, const FieldKey (&fields)[N]) {
  if (name.empty()) return Place::Ignored;
  for (const FieldKey& f : fields) {
    if (name == f.key) return f.place;
  }
  const char first = lowerAscii(name[0]);
  for (const FieldKey& f : fields) {
    if (first == lowerAscii(f.key[0]) && foldEquals(name, f.key)) return f.place;
  }
  return Place::Ignored;
}

}  // namespace

Place pageMember(std::string_view name) {
  return lookUp(name, kPageFields);
}
Place recordMember(std::string_view name, bool withoutCounts) {
  return withoutCounts ? lookUp(name, kRecordFieldsWithoutCounts) : lookUp(name, kRecordFields);
}

}  // namespace tavrin::detail
