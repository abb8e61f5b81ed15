#include "scrape/listing/listing_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "diag/diagnostic_log.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/listing/listing_page.hpp"

namespace tavrin {

using detail::ListingPage;
using detail::ListingReader;
using detail::readListingPage;
using detail::writeDecodeFailureLine;

namespace {

// A listing whose records all lack their consumer count is what a broker
// with its management statistics switched off answers: served, it would read
// as a target with no queues. False when that is so, after one line naming
// `address` (the listing's first page as read). `listed` counts the records
// of every page read, a queue listed on two pages of a shifting listing
// twice. The line names the setting that takes the counts from the
// Prometheus plugin instead (see C-no-counts-line).
bool countsGiven(DiagnosticLog& log, const std::string& address, std::size_t listed,
                 std::size_t kept) {
  if (listed == 0 || kept > 0) return true;
  const std::string cause = (listed == 1 ? std::string("the 1 queue listed has no consumer count")
                                         : "none of the " + std::to_string(listed) +
                                               " queues listed has a consumer count") +
                            "; are the management plugin's statistics switched off "
                            "(management_agent.disable_metrics_collector; try "
                            "RMQ_PROMETHEUS_URL=auto, which takes the counts from each node's "
                            "Prometheus plugin), "
                            "or were the queues declared a moment ago?";
  log.logLine(Error{operationError("Get", address, cause)});
  return false;
}

// What tells one queue from another across pages: its virtual host and
// name, each whole (either may hold any byte).
std::string queueKey(const QueueItem& item) {
  std::string key = std::to_string(item.Vhost.size());
  key += ':';
  key += item.Vhost;
  key += item.Name;
  return key;
}

// Every page of one listing, read with the same parameters and rules.
struct Walked {
  std::vector<QueueItem> items;
  std::size_t listed = 0;      // the records of every page read
  std::string listingAddress;  // the first page as read
  std::optional<Error> leftOut;
};

// Reads the listing's first page in the broker's default page size, and
// when that shows more than one page, the whole listing again in pages of
// kListingPageSize; `parameters` go into every request, and `decode` says
// how each answer is read. Nothing when a page fails the scrape, after its
// one line.
std::optional<Walked> walkPages(const ListingReader& reader, std::string_view parameters,
                                const DecodeOptions& decode) {
  const ListingSource& source = reader.source;
  std::optional<ListingPage> first = readListingPage(
      reader, {makeUri(source.url, source.consumer, 1, 0, parameters), 1, false, decode});
  if (!first) return std::nullopt;
  if (first->pageCount <= 1) {
    if (first->kindError) writeDecodeFailureLine();
    return Walked{std::move(first->items), first->listed, first->shownAddress, std::nullopt};
  }
  // More than one page: the first answer told how many, and its records
  // are read again with the rest.
  first.reset();

  const auto pageRequest = [&](std::int64_t n) {
    return detail::ListingRequest{
        makeUri(source.url, source.consumer, n, kListingPageSize, parameters), n, true, decode};
  };
  std::optional<ListingPage> page = readListingPage(reader, pageRequest(1));
  if (!page) return std::nullopt;
  if (page->kindError) writeDecodeFailureLine();
  const std::int64_t pages = std::max<std::int64_t>(page->pageCount, 1);
  const std::int64_t reading = std::min(pages, kMaxListingPages);

  Walked walked{std::move(page->items), page->listed, page->shownAddress, std::nullopt};
  // The queues of the pages read so far.
  std::unordered_set<std::string> seen;
  for (const QueueItem& item : walked.items) seen.insert(queueKey(item));
  for (std::int64_t n = 2; n <= reading; ++n) {
    page = readListingPage(reader, pageRequest(n));
    if (!page) return std::nullopt;
    if (page->kindError) writeDecodeFailureLine();
    walked.listed += page->listed;
    // A queue already listed on an earlier page moved there while the walk
    // went on; records within one page are all kept.
    std::vector<std::string> keys;
    keys.reserve(page->items.size());
    for (QueueItem& item : page->items) {
      keys.push_back(queueKey(item));
      if (!seen.contains(keys.back())) walked.items.push_back(std::move(item));
    }
    seen.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  }
  if (pages > reading) {
    walked.leftOut = Error{operationError("Get", walked.listingAddress,
                                          "the listing has " + std::to_string(pages) +
                                              " pages of " + std::to_string(kListingPageSize) +
                                              "; read the first " + std::to_string(reading) + ", " +
                                              std::to_string(pages - reading) + " left out")};
  }
  return walked;
}

}  // namespace

std::optional<std::vector<QueueItem>> readListing(ManagementTransport& transport,
                                                  DiagnosticLog& log, const ListingSource& source,
                                                  const ScrapeDeadline* deadline) {
  std::optional<Walked> walked = walkPages({transport, log, source, deadline}, {}, {});
  if (!walked) return std::nullopt;
  if (!countsGiven(log, walked->listingAddress, walked->listed, walked->items.size())) {
    return std::nullopt;
  }
  if (walked->leftOut) log.logLine(*walked->leftOut);
  return std::move(walked->items);
}

std::optional<ListedQueues> walkListingWithoutCounts(ManagementTransport& transport,
                                                     DiagnosticLog& log,
                                                     const ListingSource& source,
                                                     const ScrapeDeadline* deadline) {
  DecodeOptions decode;
  decode.withoutCounts = true;
  std::optional<Walked> walked =
      walkPages({transport, log, source, deadline}, kWithoutCountsParameters, decode);
  if (!walked) return std::nullopt;
  return ListedQueues{std::move(walked->items), std::move(walked->listingAddress),
                      std::move(walked->leftOut)};
}

}  // namespace tavrin
