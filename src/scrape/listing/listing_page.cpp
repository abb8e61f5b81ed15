#include "scrape/listing/listing_page.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "diag/diagnostic_log.hpp"
#include "diag/standard_streams.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/listing/listing_walk.hpp"
#include "scrape/transport/deadline.hpp"
#include "scrape/transport/management_transport.hpp"

namespace tavrin::detail {

namespace {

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

}  // namespace

void writeDecodeFailureLine() {
  writeStandardOutput(kDecodeFailureLine);
}

std::optional<ListingPage> readListingPage(const ListingReader& reader,
                                           const ListingRequest& asked) {
  Result<ApiRequest> request = buildGetRequest(asked.address);
  if (!request) {
    reader.log.logLine(request.error());
    return std::nullopt;
  }
  setBasicAuth(*request, reader.source.username, reader.source.password);
  ListingPage page;
  page.shownAddress = request->address.redactedText();

  // The request runs to its end (or its deadline) even when the scraping
  // client goes away; the body is released with `answer` on every exit.
  const FetchOutcome answer = reader.transport.get(*request, reader.deadline);
  if (!answer) {
    const FetchFailure failure = answer.error();
    if (failure.stage == FetchFailure::BodyFailed && asked.nameBodyFailure) {
      reader.log.logLine(Error{operationError("Get", page.shownAddress, failure.text)});
    } else {
      reader.log.logLine(failure);
    }
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    reader.log.logLine(unexpectedStatusError(*answer));
    return std::nullopt;
  }

  Response decodedPage;
  const DecodeResult decoded =
      decodeListingResult(answer->body, decodedPage, asked.decode, reader.deadline);
  if (decoded == DecodeResult::DeadlinePassed) {
    // The very line of a transfer stopped at the deadline (see
    // C-deadline-line): one line, whatever was slow.
    reader.log.logLine(Error{operationError(
        "Get", answer->address.redactedText(),
        reader.deadline->giveUpCause(ScrapeDeadline::Clock::now(), request->service))});
    return std::nullopt;
  }
  if (decoded == DecodeResult::SyntaxError) {
    writeDecodeFailureLine();
    reader.log.logLine(noListingError(*answer, "the answer is not JSON"));
    return std::nullopt;
  }
  if (!decodedPage.IsListing) {
    if (decoded == DecodeResult::KindError) writeDecodeFailureLine();
    reader.log.logLine(
        noListingError(*answer, asked.decode.bareArray
                                    ? "the answer is not a queue listing (no array of queues)"
                                    : "the answer is not a queue listing (no \"items\" array)"));
    return std::nullopt;
  }
  // An answer that does not say which page it is is taken for the one
  // asked for (see C-wrong-page-line).
  if (asked.page != 0 && decodedPage.Page && *decodedPage.Page != asked.page) {
    reader.log.logLine(wrongPageError(*answer, *decodedPage.Page, asked.page));
    return std::nullopt;
  }
  page.items = std::move(decodedPage.Items);
  page.listed = decodedPage.Listed;
  page.pageCount = decodedPage.PageCount;
  page.kindError = decoded == DecodeResult::KindError;
  return page;
}

}  // namespace tavrin::detail
