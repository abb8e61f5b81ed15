#pragma once
// The members of the listing the decoder reads, found by name: the page's
// items, page count and page number, and each record's consumers, name, node
// and virtual host (or, without counts, its name, node, virtual host and
// leader).

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace tavrin::detail {

// Where the next value goes: the place of a member the decoder reads, the
// page and its items, a record; Ignored for a value no field takes.
enum class Place {
  Page,
  Items,
  Record,
  Consumers,
  Name,
  Node,
  PageCount,
  PageNumber,
  Vhost,
  Leader,
  Ignored
};

// The page count, the page number and the virtual host are read for the
// paging of the listing only: a value of another kind than theirs is skipped
// as if the member were unknown, and is no kind error.
inline bool takesOneKindOnly(Place place) {
  return place == Place::PageCount || place == Place::PageNumber || place == Place::Vhost;
}

// The place of a member of the page (Items, page_count, page), or of a
// record (consumers, name, node, vhost; for a listing without counts name,
// node, vhost, leader), by its name: an exact match first; otherwise the
// first of them, in that order, that matches without regard to letter case.
// Ignored for any other name.
Place pageMember(std::string_view name);
Place recordMember(std::string_view name, bool withoutCounts = false);

// A member name as the parser hands it over: whole, or in parts (a name with
// escapes, say). A name in parts is gathered into a room of its own, never
// allocated; one longer than any spelling of a field's key is no field's
// name and is not gathered.
class MemberName {
 public:
  // A part of the name, before its last.
  void addPart(std::string_view part) {
    if (tooLong_) return;
    if (part.size() > sizeof bytes_ - length_) {
      tooLong_ = true;
      length_ = 0;
      return;
    }
    std::memcpy(bytes_ + length_, part.data(), part.size());
    length_ += part.size();
  }

  // The whole name, given its last part, or nothing when it is too long to
  // be a field's; the next name starts after it. A name gathered from parts
  // stays readable until the next name's first part.
  std::optional<std::string_view> finish(std::string_view last) {
    std::optional<std::string_view> name;
    if (length_ == 0 && !tooLong_) {
      name = last;  // the whole name in one part
    } else {
      addPart(last);
      if (!tooLong_) name = std::string_view(bytes_, length_);
    }
    length_ = 0;
    tooLong_ = false;
    return name;
  }

 private:
  // "consumers" with every letter a three-byte sign would not need more.
  char bytes_[32];
  std::size_t length_ = 0;
  bool tooLong_ = false;
};

}  // namespace tavrin::detail
