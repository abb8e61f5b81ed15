#include "scrape/metrics_handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <string>
#include <string_view>

#include "diag/diagnostic_log.hpp"
#include "diag/system_log.hpp"
#include "options.hpp"
#include "scrape/listing_decode.hpp"
#include "scrape/management_api.hpp"
#include "scrape/management_transport.hpp"
#include "scrape/request_address.hpp"
#include "scrape/metric_line.hpp"

namespace {

// Facility local7, severity informational.
constexpr int kSystemLogPriority = 190;

// A scrape that ends without a listing answers this status with an empty
// body, so that the monitoring server records a failed scrape.
constexpr int kScrapeFailedStatus = 500;

void writeDecodeFailureLine() {
  // One write, so that concurrent scrapes never interleave their lines.
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, kDecodeFailureLine.data(), kDecodeFailureLine.size());
  } while (n < 0 && errno == EINTR);
}

void pointLogAtSystemLog() {
  SystemLogOpenOutcome opened =
      openSystemLog(kSystemLogPriority, tagFromInvocationPath(options().programName));
  if (opened.error) {
    // Logged where the log points now; the scrape goes on all the same.
    diagnosticLog().logLine(*opened.error);
    return;
  }
  diagnosticLog().setLogDestination(std::move(opened.connection));
}

// An answer outside 200-299 (wrong credentials, a proxy's error page) holds
// no listing; its status is the one thing worth telling the operator.
Error unexpectedStatusError(const ApiRequest& request, int status) {
  return Error{operationError("Get", request.address.redactedText(),
                              "management API answered status " + std::to_string(status))};
}

}  // namespace

// Running out of memory anywhere in the scrape fails it like any other
// failure; everything the scrape held is freed before the handler below runs.
void metricsHandler(ResponseWriter& writer, const IncomingRequest&) try {
  pointLogAtSystemLog();

  const Options& opts = options();
  ManagementClient client;
  BuildOutcome built = buildGetRequest(makeUri());
  if (built.error) {
    diagnosticLog().logLine(*built.error);
    writer.setStatus(kScrapeFailedStatus);
    return;
  }
  setBasicAuth(*built.request, opts.username, opts.password);

  // The request runs to its end even when the scraping client goes away;
  // the body is released with `answer` on every exit.
  FetchOutcome answer = client.get(*built.request);
  if (answer.stage != FetchOutcome::Answered) {
    diagnosticLog().logLine(*answer.error);
    writer.setStatus(kScrapeFailedStatus);
    return;
  }
  if (answer.status < 200 || answer.status > 299) {
    diagnosticLog().logLine(unexpectedStatusError(*built.request, answer.status));
    writer.setStatus(kScrapeFailedStatus);
    return;
  }

  Response response;
  const DecodeResult decoded = decodeListingResult(answer.body, response);
  if (decoded != DecodeResult::Success) writeDecodeFailureLine();
  if (decoded == DecodeResult::SyntaxError) {
    writer.setStatus(kScrapeFailedStatus);
    return;
  }

  std::string line;
  for (const QueueItem& item : response.Items) {
    formatMetricLine(item, line);
    writer.write(line);  // a failed write (client gone) is not examined
  }
} catch (const std::bad_alloc&) {
  // Lines already sent cannot be taken back: then the answer ends cut short.
  if (writer.abandon()) writer.setStatus(kScrapeFailedStatus);
  diagnosticLog().logLine("scrape: out of memory");
}
