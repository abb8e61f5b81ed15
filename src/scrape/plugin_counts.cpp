#include "scrape/plugin_counts.hpp"

#include <utility>

#include "diag/diagnostic_log.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/count_merge.hpp"
#include "scrape/listing/listing_without_counts.hpp"
#include "scrape/plugin/plugin_overview.hpp"
#include "scrape/plugin/plugin_reads.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// With RMQ_PROMETHEUS_URL=auto, an answer of another node than the one
// whose listener gave its address: -url leads to another node than the one
// that answered the overview (a load balancer), or a node's name leads to
// another host. Its counts are not that node's.
std::optional<Error> answerOfAnotherNode(const std::vector<PluginAnswer>& answers,
                                         const FoundPlugins& found) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].Nodes.front() == found.pluginNodes[i]) continue;
    return Error{operationError("Get", found.plugins[i].address.redactedText(),
                                "the answer names node " + quoteText(answers[i].Nodes.front()) +
                                    ", not node " + quoteText(found.pluginNodes[i]) +
                                    ", whose Prometheus plugin listener the address " +
                                    "was made from (" + kPrometheusUrlVariable + "=" +
                                    std::string(kDiscoverPlugins) + ")")};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<QueueItem>> readQueuesWithPluginCounts(ManagementTransport& transport,
                                                                 DiagnosticLog& log,
                                                                 const ListingSource& source,
                                                                 const PluginSetting& plugins,
                                                                 const ScrapeDeadline* deadline) {
  // Without readable addresses no count can be had: nothing is asked.
  if (plugins.unreadable) {
    log.logLine(*plugins.unreadable);
    return std::nullopt;
  }
  // With "auto" the overview names the plugins first; it is small and
  // quick, and nothing else is asked when it fails.
  std::optional<FoundPlugins> found;
  if (plugins.discover) {
    Result<FoundPlugins> overview =
        findPlugins(transport, source.url, source.username, source.password, deadline);
    if (!overview) {
      log.logLine(overview.error());
      return std::nullopt;
    }
    found = std::move(*overview);
  }
  PluginReads reads(transport, found ? found->plugins : plugins.plugins, deadline);
  std::optional<ListedQueues> listed = readListingWithoutCounts(transport, log, source, deadline);
  // Every read ends here, whatever the listing gave: none outlives the
  // scrape. Their failures are told only when the listing had none.
  std::vector<Result<PluginAnswer>> outcomes = reads.take();
  if (!listed) return std::nullopt;
  // A listed node that is down, or has no plugin, explains more than the
  // failure of another node's plugin does.
  if (found) {
    if (std::optional<Error> line = nodesWithoutPlugin(listed->Items, *found)) {
      log.logLine(*line);
      return std::nullopt;
    }
  }
  std::vector<PluginAnswer> answers;
  answers.reserve(outcomes.size());
  for (Result<PluginAnswer>& outcome : outcomes) {
    if (!outcome) {
      log.logLine(outcome.error());
      return std::nullopt;
    }
    answers.push_back(std::move(*outcome));
  }
  outcomes.clear();
  if (found) {
    if (std::optional<Error> line = answerOfAnotherNode(answers, *found)) {
      log.logLine(*line);
      return std::nullopt;
    }
  }
  Result<std::vector<QueueItem>> counted =
      mergePluginCounts(std::move(listed->Items), answers, listed->Address, deadline);
  if (!counted) {
    log.logLine(counted.error());
    return std::nullopt;
  }
  if (listed->LeftOut) log.logLine(*listed->LeftOut);
  return std::move(*counted);
}

}  // namespace tavrin
