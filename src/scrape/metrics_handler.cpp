#include "scrape/metrics_handler.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "diag/system_log.hpp"
#include "scrape/listing/listing_walk.hpp"
#include "scrape/metric_line.hpp"
#include "scrape/plugin_counts.hpp"
#include "scrape/scrape_deadline.hpp"
#include "tavrin/version.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// Facility local7, severity informational.
constexpr int kSystemLogPriority = 190;

// A scrape that ends without a listing answers this status with an empty
// body, so that the monitoring server records a failed scrape.
constexpr int kScrapeFailedStatus = 500;

// The product token of the exporter's own requests to the management API,
// "tavrin-exporter/", whatever its version.
std::string_view exporterProduct() {
  const std::string_view agent = kUserAgent;
  return agent.substr(0, agent.find('/') + 1);
}

// The User-Agent of a request that an exporter sent, as the exporter writes
// it (the field's name in any letter case, blanks around its value
// allowed); nothing for any other request.
std::optional<std::string_view> exportersUserAgent(const IncomingRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringAsciiCase(name, "User-Agent")) continue;
    const std::string_view agent = trimmed(value, " \t");
    if (agent.starts_with(exporterProduct())) return agent;
  }
  return std::nullopt;
}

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

  // -url, or a redirect of the management API, leads to the /metrics of an
  // exporter: served, each scrape would start another until descriptors or
  // threads ran out. It is refused before the broker is asked (see
  // C-self-scrape-line).
  if (const std::optional<std::string_view> agent = exportersUserAgent(request)) {
    writer.setStatus(kScrapeFailedStatus);
    log_.logLine("scrape: a scrape reached the exporter itself (User-Agent " + quoteText(*agent) +
                 ", from " + request.remoteAddress +
                 "); -url or a redirect of the management API leads back to /metrics");
    return;
  }

  const ScrapeDeadline* const until = deadline ? &*deadline : nullptr;
  const std::optional<std::vector<QueueItem>> listing =
      settings_.plugins.set() ? readQueuesWithPluginCounts(transport_, log_, settings_.listing,
                                                           settings_.plugins, until)
                              : readListing(transport_, log_, settings_.listing, until);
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
