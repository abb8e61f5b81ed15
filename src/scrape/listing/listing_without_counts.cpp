/*
 * Reads the queue listing without consumer counts, in one unpaged request when the name filter can
 * be applied here, else by the paged walk. The address is built first, since the filter is taken
 * from its query. A request that cannot be built or read gives nothing.
 */
#include "scrape/listing/listing_without_counts.hpp"

#include <string>
#include <utility>

#include "diag/diagnostic_log.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/listing/listing_page.hpp"
#include "scrape/listing/name_filter.hpp"

namespace tavrin {

std::optional<ListedQueues> readListingWithoutCounts(ManagementTransport& transport,
                                                     DiagnosticLog& log,
                                                     const ListingSource& source,
                                                     const ScrapeDeadline* deadline) {
  std::string address = makeUri(source.url, source.consumer, 0, 0, kWithoutCountsParameters);
  const Result<ApiRequest> request = buildGetRequest(address);
  if (!request) {
    log.logLine(request.error());
    return std::nullopt;
  }
  // What the broker's filter keeps is read from the query as it goes out.
  const std::optional<NameFilter> filter = NameFilter::fromQuery(request->address.rawQuery);
  if (!filter) return walkListingWithoutCounts(transport, log, source, deadline);

  DecodeOptions decode;
  decode.bareArray = true;
  decode.withoutCounts = true;
  // Points into the local `filter`, which has to outlive the read below.
  decode.filter = &*filter;
  std::optional<detail::ListingPage> listing = detail::readListingPage(
      {transport, log, source, deadline}, {std::move(address), 0, true, decode});
  if (!listing) return std::nullopt;
  // A kind error does not fail the scrape: the records read are still returned.
  if (listing->kindError) detail::writeDecodeFailureLine();
  // A single request leaves no pages out.
  return ListedQueues{std::move(listing->items), std::move(listing->shownAddress), std::nullopt};
}

}  // namespace tavrin
