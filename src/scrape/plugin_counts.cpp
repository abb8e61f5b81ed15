#include "scrape/plugin_counts.hpp"

#include <utility>

#include "diag/diagnostic_log.hpp"
#include "scrape/count_merge.hpp"
#include "scrape/listing/listing_without_counts.hpp"
#include "scrape/plugin/plugin_reads.hpp"

namespace tavrin {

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
  PluginReads reads(transport, plugins.plugins, deadline);
  std::optional<ListedQueues> listed = readListingWithoutCounts(transport, log, source, deadline);
  // Every read ends here, whatever the listing gave: none outlives the
  // scrape. Their failures are told only when the listing had none.
  std::vector<Result<PluginAnswer>> outcomes = reads.take();
  if (!listed) return std::nullopt;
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
