#include "scrape/listing/listing_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "diag/diagnostic_log.hpp"
#include "diag/standard_streams.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/transport/management_transport.hpp"

namespace tavrin {

namespace {

void writeDecodeFailureLine() {
  writeStandardOutput(kDecodeFailureLine);
}

// An answer outside 200-299 (wrong credentials, a proxy's error page) holds
// no listing; its status, and the address that gave it, are what is worth
// telling the operator.
Error unexpectedStatusError(const ApiAnswer& answer) {
  return Error{operationError("Get", answer.address.redactedText(),
                              "management API answered status " + std::to_string(answer.status))};
}

// A 2xx answer that holds no listing fails the scrape: served as an empty
// 200, it would read as a target with no queues.
Error noListingError(const ApiAnswer& answer, std::string_view cause) {
  return Error{operationError("Get", answer.address.redactedText(), cause)};
}

// An answer that says it is another page than the one asked for comes from
// an upstream that ignores paging (it answers every request with its first
// page): walked on, it would give the same records again and again, and the
// rest of the listing never.
Error wrongPageError(const ApiAnswer& answer, std::int64_t said, std::int64_t asked) {
  // The decoder keeps a page number above its range as the largest one.
  std::string cause = "the answer is page " + std::to_string(said);
  if (said == std::numeric_limits<std::int64_t>::max()) cause += " or above";
  cause += ", not page " + std::to_string(asked) + " as asked";
  return Error{operationError("Get", answer.address.redactedText(), cause)};
}

// One page as read and decoded.
struct Page {
  std::vector<QueueItem> items;  // the records with a consumer count
  std::size_t listed = 0;        // the records listed, with a count or not
  std::int64_t pageCount = 0;
  bool kindError = false;
  std::string shownAddress;  // the password masked
};

// The pages of one walk: where they come from, through what, and where a
// failure is told.
struct Walk {
  ManagementTransport& transport;
  DiagnosticLog& log;
  const ListingSource& source;
  const ScrapeDeadline* deadline;
};

// Sends the request for page `asked` at `address` and decodes its answer;
// nothing when the scrape fails at it, its one line written. A body that
// cannot be read is named with the address of its page when
// `nameBodyFailure` is set: the first request's line holds the cause alone,
// the text log alerts already match (docs/contract.md, C-body-failure-line).
std::optional<Page> readPage(const Walk& walk, const std::string& address, std::int64_t asked,
                             bool nameBodyFailure) {
  Result<ApiRequest> request = buildGetRequest(address);
  if (!request) {
    walk.log.logLine(request.error());
    return std::nullopt;
  }
  setBasicAuth(*request, walk.source.username, walk.source.password);
  Page page;
  page.shownAddress = request->address.redactedText();

  // The request runs to its end (or its deadline) even when the scraping
  // client goes away; the body is released with `answer` on every exit.
  const FetchOutcome answer = walk.transport.get(*request, walk.deadline);
  if (!answer) {
    const FetchFailure failure = answer.error();
    if (failure.stage == FetchFailure::BodyFailed && nameBodyFailure) {
      walk.log.logLine(Error{operationError("Get", page.shownAddress, failure.text)});
    } else {
      walk.log.logLine(failure);
    }
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    walk.log.logLine(unexpectedStatusError(*answer));
    return std::nullopt;
  }

  Response decodedPage;
  const DecodeResult decoded = decodeListingResult(answer->body, decodedPage);
  if (decoded == DecodeResult::SyntaxError) {
    writeDecodeFailureLine();
    walk.log.logLine(noListingError(*answer, "the answer is not JSON"));
    return std::nullopt;
  }
  if (!decodedPage.IsListing) {
    if (decoded == DecodeResult::KindError) writeDecodeFailureLine();
    walk.log.logLine(
        noListingError(*answer, "the answer is not a queue listing (no \"items\" array)"));
    return std::nullopt;
  }
  // An answer that does not say which page it is is taken for the one
  // asked for (see C-wrong-page-line).
  if (decodedPage.Page && *decodedPage.Page != asked) {
    walk.log.logLine(wrongPageError(*answer, *decodedPage.Page, asked));
    return std::nullopt;
  }
  page.items = std::move(decodedPage.Items);
  page.listed = decodedPage.Listed;
  page.pageCount = decodedPage.PageCount;
  page.kindError = decoded == DecodeResult::KindError;
  return page;
}

// A listing whose records all lack their consumer count is what a broker
// with its management statistics switched off answers: served, it would read
// as a target with no queues. False when that is so, after one line naming
// `address` (the listing's first page as read). `listed` counts the records
// of every page read, a queue listed on two pages of a shifting listing
// twice.
bool countsGiven(DiagnosticLog& log, const std::string& address, std::size_t listed,
                 std::size_t kept) {
  if (listed == 0 || kept > 0) return true;
  const std::string cause = (listed == 1 ? std::string("the 1 queue listed has no consumer count")
                                         : "none of the " + std::to_string(listed) +
                                               " queues listed has a consumer count") +
                            "; are the management plugin's statistics switched off "
                            "(management_agent.disable_metrics_collector), "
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

}  // namespace

std::optional<std::vector<QueueItem>> readListing(ManagementTransport& transport,
                                                  DiagnosticLog& log, const ListingSource& source,
                                                  const ScrapeDeadline* deadline) {
  const Walk walk{transport, log, source, deadline};
  std::optional<Page> first = readPage(walk, makeUri(source.url, source.consumer), 1, false);
  if (!first) return std::nullopt;
  if (first->pageCount <= 1) {
    if (first->kindError) writeDecodeFailureLine();
    if (!countsGiven(log, first->shownAddress, first->listed, first->items.size())) {
      return std::nullopt;
    }
    return std::move(first->items);
  }
  // More than one page: the first answer told how many, and its records
  // are read again with the rest.
  first.reset();

  std::optional<Page> page =
      readPage(walk, makeUri(source.url, source.consumer, 1, kListingPageSize), 1, true);
  if (!page) return std::nullopt;
  if (page->kindError) writeDecodeFailureLine();
  const std::int64_t pages = std::max<std::int64_t>(page->pageCount, 1);
  const std::int64_t reading = std::min(pages, kMaxListingPages);
  const std::string listingAddress = page->shownAddress;

  std::size_t listed = page->listed;
  std::vector<QueueItem> items = std::move(page->items);
  // The queues of the pages read so far.
  std::unordered_set<std::string> seen;
  for (const QueueItem& item : items) seen.insert(queueKey(item));
  for (std::int64_t n = 2; n <= reading; ++n) {
    page = readPage(walk, makeUri(source.url, source.consumer, n, kListingPageSize), n, true);
    if (!page) return std::nullopt;
    if (page->kindError) writeDecodeFailureLine();
    listed += page->listed;
    // A queue already listed on an earlier page moved there while the walk
    // went on; records within one page are all kept.
    std::vector<std::string> keys;
    keys.reserve(page->items.size());
    for (QueueItem& item : page->items) {
      keys.push_back(queueKey(item));
      if (!seen.contains(keys.back())) items.push_back(std::move(item));
    }
    seen.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  }
  if (!countsGiven(log, listingAddress, listed, items.size())) return std::nullopt;
  if (pages > reading) {
    log.logLine(Error{operationError("Get", listingAddress,
                                     "the listing has " + std::to_string(pages) + " pages of " +
                                         std::to_string(kListingPageSize) + "; read the first " +
                                         std::to_string(reading) + ", " +
                                         std::to_string(pages - reading) + " left out")});
  }
  return items;
}

}  // namespace tavrin
