#pragma once
// The members of the listing the decoder reads, found by name: the page's
// items, page count and page number, and each record's consumers, name, node
// and virtual host (or, without counts, its name, node, virtual host and
// leader).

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

}  // namespace tavrin::detail
