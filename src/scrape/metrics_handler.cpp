#include "scrape/metrics_handler.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "diag/system_log.hpp"
#include "scrape/listing/listing_walk.hpp"
#include "scrape/metric_line.hpp"
#include "scrape/scrape_deadline.hpp"

namespace tavrin {

namespace {

// Facility local7, severity informational.
constexpr int kSystemLogPriority = 190;

// A scrape that ends without a listing answers this status with an empty
// body, so that the monitoring server records a failed scrape.
constexpr int kScrapeFailedStatus = 500;

void pointLogAtSystemLog(DiagnosticLog& log, const std::string& invocationPath) {
  SystemLogOpenOutcome opened =
      openSystemLog(kSystemLogPriority, tagFromInvocationPath(invocationPath), invocationPath);
  if (!opened) {
    // Logged where the log points now; the scrape goes on all the same.
    log.logLine(opened.error());
    return;
  }
  log.setLogDestination(std::move(*opened));
}

}  // namespace

// Running out of memory anywhere in the scrape fails it like any other
// failure; everything the scrape held is freed before the handler below runs.
void MetricsHandler::operator()(ResponseWriter& writer, const IncomingRequest& request) const try {
  // The scraper's patience counts from the request's arrival.
  const std::optional<ScrapeDeadline> deadline = scrapeDeadline(request);
  pointLogAtSystemLog(log_, settings_.invocationPath);

  const std::optional<std::vector<QueueItem>> listing =
      readListing(transport_, log_, settings_.listing, deadline ? &*deadline : nullptr);
  if (!listing) {
    writer.setStatus(kScrapeFailedStatus);
    return;
  }

  // Queues of one name on one node (in two virtual hosts) carry their
  // virtual host as a third label; every other line keeps its two.
  const std::vector<bool> shared = sharedNameAndNode(*listing);
  std::string line;
  for (std::size_t i = 0; i < listing->size(); ++i) {
    formatMetricLine((*listing)[i], line, shared[i]);
    writer.write(line);  // a failed write (client gone) is not examined
  }
} catch (const std::bad_alloc&) {
  // Lines already sent cannot be taken back: then the answer ends cut short.
  if (writer.abandon()) writer.setStatus(kScrapeFailedStatus);
  log_.logLine("scrape: out of memory");
}

}  // namespace tavrin
