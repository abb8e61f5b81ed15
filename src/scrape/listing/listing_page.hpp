#pragma once
// One request of the queue listing: sent through the transport, its answer
// checked and decoded, and the one diagnostic line of a request that fails
// the scrape. The walk of pages and the unpaged listing are made of these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrape/listing/listing_decode.hpp"

namespace tavrin {

class DiagnosticLog;
class ManagementTransport;
struct ListingSource;   // listing_walk.hpp
struct ScrapeDeadline;  // scrape/transport/deadline.hpp

namespace detail {

// Where the listing comes from, through what, and where a failure is told.
struct ListingReader {
  ManagementTransport& transport;
  DiagnosticLog& log;
  const ListingSource& source;
  const ScrapeDeadline* deadline;
};

// One answer as read and decoded.
struct ListingPage {
  std::vector<QueueItem> items;  // the records kept (see DecodeOptions)
  std::size_t listed = 0;        // the records listed, kept or not
  std::int64_t pageCount = 0;
  bool kindError = false;
  std::string shownAddress;  // the password masked
};

// What one request asks for and how its answer is read.
struct ListingRequest {
  std::string address;
  // The page asked for, which the answer must be when it says which page it
  // is (see C-wrong-page-line); 0 for the unpaged listing.
  std::int64_t page = 1;
  // Whether a body that cannot be read is named with the request's
  // address: the first request's line holds the cause alone, the text log
  // alerts already match (docs/contract.md, C-body-failure-line).
  bool nameBodyFailure = true;
  DecodeOptions decode;
};

// Sends `request` and decodes its answer, both within the reader's deadline;
// nothing when the scrape fails at it, its one line written (and, for a body
// that is not JSON or of the wrong kind at its top, the decode-failure line
// on standard output). A deadline that passes during the decode gives the
// line of one that passes during the transfer. A kind error inside a listing
// is left to the caller to tell.
std::optional<ListingPage> readListingPage(const ListingReader& reader,
                                           const ListingRequest& request);

// Written to standard output after a failed decode (see C-decode-failure-line).
void writeDecodeFailureLine();

}  // namespace detail

}  // namespace tavrin
