#pragma once
// The consumer counts of a listing read without them, taken from the
// answers of the broker's Prometheus plugins.

#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scrape/listing/listing_decode.hpp"
#include "scrape/plugin/plugin_answer.hpp"
#include "scrape/plugin/plugin_overview.hpp"
#include "scrape/transport/deadline.hpp"

namespace tavrin {

// Gives each record of `listed` the count that the answers of its own node
// (the node the listing gives for it; the leader's for a quorum queue) give
// for its virtual host and name, in the listing's order. A series of
// another node's answer is not used. A record whose count no
// answer gives (the queue was declared or deleted between the reads, or its
// count is no whole number), or that answers give differently, has no count
// and is left out: unknown, not 0; so is a record whose node is unknown (a
// quorum queue that lost its quorum has no leader).
//
// Fails with one line when a record's node is named by no answer's
// rabbitmq_identity_info: the setting lacks that node's plugin address, and
// its queues would be dropped in silence (the line names the first three
// such nodes and how many more). Past `deadline` (if any), with the
// deadline's line for the listing's address. And when records are listed and
// not one has a count ("Get \"LISTING\": none of the N queues listed has a
// consumer count in the Prometheus plugins' answers; ..."), `listing` being
// the listing's address as shown.
// With RMQ_PROMETHEUS_URL=auto: the line that fails the scrape when a node
// of `listed` is not among the running nodes of the overview (`found`), or
// has no plugin listener there; those nodes' queues could have no count.
// The line names the first three such nodes (those not running first) and
// how many queues they hold:
//   RMQ_PROMETHEUS_URL=auto: node "N", which holds 3 of the 5 queues listed,
//   is not running: the management API's overview lists no listener of it
//   RMQ_PROMETHEUS_URL=auto: node "N", which holds 3 of the 5 queues listed,
//   has no Prometheus plugin listener in the management API's overview: its
//   Prometheus plugin is not enabled (rabbitmq-plugins enable rabbitmq_prometheus)
// Nothing when every listed node has a plugin listener.
std::optional<Error> nodesWithoutPlugin(const std::vector<QueueItem>& listed,
                                        const FoundPlugins& found);

Result<std::vector<QueueItem>> mergePluginCounts(std::vector<QueueItem> listed,
                                                 const std::vector<PluginAnswer>& answers,
                                                 std::string_view listing,
                                                 const ScrapeDeadline* deadline = nullptr);

}  // namespace tavrin
