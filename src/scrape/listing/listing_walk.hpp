#pragma once
// The whole queue listing of one scrape, page after page.
//
// The first request asks for the listing's first page in the broker's
// default page size: the request a broker's access log and an operator's
// proxy rules already know (docs/contract.md, C-first-request). When that
// answer shows more than one
// page, the listing is read again from its start in pages of the broker's
// largest size, one page after another: every page request makes the broker
// list, filter and sort all its queues again, so the fewer pages the better.
// A queue listed on two pages (the listing shifted between two requests)
// gives one record; a queue that a shift moved past the walk shows up at the
// next scrape. Any page that fails fails the whole scrape: a partial listing
// would be a silent loss. So does an answer that says it is another page than
// the one asked for: an upstream that ignores paging would otherwise give
// its first page over and over, and the walk a short listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scrape/listing/listing_decode.hpp"
#include "scrape/transport/deadline.hpp"

namespace tavrin {

class DiagnosticLog;
class ManagementTransport;

// Where the listing comes from and who asks: main gives the option values.
struct ListingSource {
  std::string url;
  std::string consumer;
  std::string username;
  std::string password;
};

// The broker's largest page size.
inline constexpr std::int64_t kListingPageSize = 500;
// At most this many pages of that size are read (500,000 queues); the pages
// beyond are left out with a diagnostic line.
inline constexpr std::int64_t kMaxListingPages = 1000;

// Reads the whole listing through `transport`, with the deadline (if any)
// over every request and the decode of its answer. Writes a decode-failure
// line on standard output for each page used whose body has a value of the
// wrong kind, and for a body that is not JSON. Gives the records of every
// page that carry a consumer count, in the broker's order; nothing when the
// scrape fails, after one line in `log` naming the failed page's address: a
// page that could not be had, that is not JSON or not a queue listing, whose
// top-level "page" is an integer other than the page asked for, or a listing
// with records and not one consumer count among them (the broker's
// statistics are off). Running out of memory throws std::bad_alloc.
std::optional<std::vector<QueueItem>> readListing(ManagementTransport& transport,
                                                  DiagnosticLog& log, const ListingSource& source,
                                                  const ScrapeDeadline* deadline);

// What a listing read without its counts gives: every record listed, in the
// broker's order.
struct ListedQueues {
  std::vector<QueueItem> Items;  // their Consumers not read
  // The listing's first request as read, its password masked: the address
  // a line about the whole listing names.
  std::string Address;
  // A line to write once the scrape is served: the pages left out of a
  // listing of more than kMaxListingPages pages.
  std::optional<Error> LeftOut;
};

// Asked of every request of a listing whose counts come from elsewhere:
// no statistics (the broker answers sooner), and of each record only what
// is read (a quorum queue without statistics names its leader, not a node).
inline constexpr std::string_view kWithoutCountsParameters =
    "disable_stats=true&columns=name,node,vhost,leader";

// The walk of readListing with kWithoutCountsParameters in each request,
// every record kept without its count (DecodeOptions::withoutCounts), and
// no line about counts: the broker pages and filters the listing. Nothing
// when a page fails the scrape, after its one line.
std::optional<ListedQueues> walkListingWithoutCounts(ManagementTransport& transport,
                                                     DiagnosticLog& log,
                                                     const ListingSource& source,
                                                     const ScrapeDeadline* deadline);

}  // namespace tavrin
