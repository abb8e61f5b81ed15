#pragma once
// The management API's queue listing, decoded without building a tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct QueueItem {
  std::int64_t Consumers = 0;
  std::string Name;
  std::string Node;
  // The queue's virtual host: with `Name`, what tells one queue from another
  // across the pages of a listing, and what tells apart the lines of two
  // queues of one name on one node.
  std::string Vhost;
  // What `Node` was read from: the record's "node", or, read only for a
  // listing without counts, its "leader" (a quorum queue listed without the
  // management statistics names only its leader); None when neither gave a
  // text, and the node is unknown.
  enum class From : unsigned char { None, Node, Leader };
  From NodeFrom = From::None;
};

// One page of the queue listing as decoded from the broker's answer (the
// answer itself is an ApiAnswer).
struct Response {
  // The records that carry a consumer count, in the order of the listing. A
  // record whose count the broker does not give (absent, null, of another
  // kind) is not kept: its number of consumers is unknown, not 0. (With
  // DecodeOptions::withoutCounts, every record its filter keeps.)
  std::vector<QueueItem> Items;
  // How many records the page listed, kept or not: the elements of its
  // (last) items array.
  std::size_t Listed = 0;
  // How many pages the broker's paged listing has, as its top-level
  // "page_count" says; 0 when the body gives no integer there.
  std::int64_t PageCount = 0;
  // Which page of that listing the answer says it is, as its top-level
  // "page" says; empty when the body gives no integer there. An integer
  // above the signed 64-bit range is kept as the largest one.
  std::optional<std::int64_t> Page;
  // Whether the body is a queue listing at all: an object whose items
  // member (the last one, when written more than once) holds an array, or
  // with DecodeOptions::bareArray, an array.
  bool IsListing = false;
};

// How a decode ended: a body that is not JSON at all (no records) is told
// apart from a listing with values of the wrong kind; one whose reading the
// scrape's deadline cut short is neither (nothing is filled then).
enum class DecodeResult { Success, KindError, SyntaxError, DeadlinePassed };

class NameFilter;       // name_filter.hpp
struct ScrapeDeadline;  // scrape/transport/deadline.hpp

// What a listing is read for. By default: a page of the paged listing
// (an object with "items"), each record kept with its consumer count.
struct DecodeOptions {
  // The body is the unpaged listing: a bare array of records at the top
  // level, which is then the listing; an object there is none.
  bool bareArray = false;
  // The counts come from elsewhere: "consumers" is not read, every record
  // is kept, and a record without a "node" text takes its "leader" text as
  // its node.
  bool withoutCounts = false;
  // When set, only the records whose name it matches are kept (the others
  // are still listed); it outlives the decode.
  const NameFilter* filter = nullptr;
};

// Fills `response` (expected empty) from `body`. On a kind error `Items`
// still holds every record decoded that has a count; on a syntax error it
// stays empty. The page count, the page number and the virtual host are
// read only when they are of their kind (an integer, an integer, a text); any
// other value of theirs is skipped and is no kind error. Running out of memory throws
// std::bad_alloc, with nothing filled. The body is read kDecodeSlice bytes
// at a time; with a `deadline` the clock is looked at between two slices,
// and once the deadline has passed the decode stops there: DeadlinePassed,
// nothing filled.
DecodeResult decodeListingResult(std::string_view body, Response& response,
                                 const DecodeOptions& options = {},
                                 const ScrapeDeadline* deadline = nullptr);

// How much of a body is read between two looks at the deadline: a few
// milliseconds of decoding.
inline constexpr std::size_t kDecodeSlice = std::size_t{1} << 20;

// Written to standard output, in one write, after a failed decode; log
// tooling watches for it: docs/contract.md, C-decode-failure-line.
inline constexpr std::string_view kDecodeFailureLine = "Can not unmarshal JSON\n";

}  // namespace tavrin
