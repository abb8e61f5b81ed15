#pragma once
// The queue listing of a scrape whose consumer counts come from the
// broker's Prometheus plugins: the records alone, read without the
// management statistics.
//
// The broker's paged listing makes it list, filter and sort all its queues
// again for every page; the unpaged listing takes one request for all of
// them (at 11,900 queues, one request against 21, and a sixth of the time;
// at 100,000, 7.7 s against minutes). But unpaged, the broker ignores the
// name filter and lists every queue it has: the exporter filters that
// listing itself with the broker's own rule (name_filter.hpp), while it is
// read, so that only the matching records are held. Filtering keeps the
// broker's order, by virtual host and name, which is the order of its paged
// listing. Where the filter asks for what the exporter cannot follow (a
// regular expression, paging), the broker's paged listing is read instead,
// filtered by the broker.

#include <optional>

#include "scrape/listing/listing_walk.hpp"

namespace tavrin {

class DiagnosticLog;
class ManagementTransport;

// Sends GET URL/api/queues?disable_stats=true&columns=name,node,vhost,leader
// &name=CONSUMER (the filter appended as makeUri appends it, so that a
// query the broker cannot read is refused as before) and keeps the records
// whose name the broker's filter would keep; or, when NameFilter cannot
// follow the broker, walkListingWithoutCounts. Nothing when the scrape
// fails at the listing, after one line: the answer has to be the bare array
// of records the unpaged listing is ("the answer is not a queue listing (no
// array of queues)" otherwise).
std::optional<ListedQueues> readListingWithoutCounts(ManagementTransport& transport,
                                                     DiagnosticLog& log,
                                                     const ListingSource& source,
                                                     const ScrapeDeadline* deadline);

}  // namespace tavrin
