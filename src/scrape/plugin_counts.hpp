#pragma once
// A scrape whose consumer counts come from the broker's Prometheus plugins
// (RMQ_PROMETHEUS_URL): the listing of queues from the management API,
// without statistics, and the count of each from the plugin of its node.

#include <optional>
#include <vector>

#include "scrape/listing/listing_decode.hpp"
#include "scrape/listing/listing_walk.hpp"
#include "scrape/plugin/plugin_setting.hpp"

namespace tavrin {

class DiagnosticLog;
class ManagementTransport;
struct ScrapeDeadline;  // scrape/transport/deadline.hpp

// Reads every plugin of `plugins` (each on a thread of its own) while this
// thread reads the listing `source` names (listing_without_counts.hpp), and
// gives each listed queue its count (count_merge.hpp), in the listing's
// order. Nothing when the scrape fails, after exactly one line in `log`:
// the setting's own when it cannot be read (nothing is then asked);
// otherwise the listing's failure first, then the first failed plugin's in
// the order configured, then the merge's. Every read has ended when it
// returns. Running out of memory throws std::bad_alloc.
std::optional<std::vector<QueueItem>> readQueuesWithPluginCounts(ManagementTransport& transport,
                                                                 DiagnosticLog& log,
                                                                 const ListingSource& source,
                                                                 const PluginSetting& plugins,
                                                                 const ScrapeDeadline* deadline);

}  // namespace tavrin
