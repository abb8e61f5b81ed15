#include "scrape/count_merge.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "scrape/address/request_address.hpp"
#include "scrape/plugin/plugin_setting.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// How many records the merge walks between two looks at the clock.
constexpr std::size_t kRecordsBetweenClockLooks = 4096;
// How many missing nodes the line names before it counts the rest.
constexpr std::size_t kMissingNodesNamed = 3;

// The count of one queue: from the answers of the node the listing gives
// for it, and from no other node's. Another node's answer may still hold a
// series for the queue's virtual host and name (a queue deleted there a
// moment ago, a virtual host deleted and declared again with its queue on
// another node), and that count is not this queue's. Two answers of the
// queue's node (two addresses of one node) keep the count only when they
// agree.
std::optional<std::int64_t> countOf(const QueueItem& record,
                                    const std::vector<PluginAnswer>& answers) {
  std::optional<std::int64_t> count;
  bool found = false;
  for (const PluginAnswer& answer : answers) {
    if (answer.Nodes.empty() || answer.Nodes.front() != record.Node) continue;
    const QueueCount* entry = answer.Queues.find(record.Vhost, record.Name);
    if (entry == nullptr) continue;
    if (!entry->Consumers || (found && entry->Consumers != count)) return std::nullopt;
    count = entry->Consumers;
    found = true;
  }
  return count;
}

// The nodes of the listing that no answer names, in the order they first
// show, each with how many of the listed queues it holds. Time grows with
// the records and the answers, not their product.
struct Missing {
  std::string_view node;
  std::size_t queues = 0;
};

// The nodes of the listing for which `without` holds, in the order they
// first show, each with how many of the listed queues it holds. Time grows
// with the records, not with the records times the nodes.
template <typename Without>
std::vector<Missing> listedNodesWhere(const std::vector<QueueItem>& listed, Without without) {
  std::vector<Missing> missing;
  std::unordered_map<std::string_view, std::size_t> place;  // in `missing`
  for (const QueueItem& record : listed) {
    if (record.NodeFrom == QueueItem::From::None || !without(record.Node)) continue;
    const auto [at, added] = place.try_emplace(record.Node, missing.size());
    if (added) missing.push_back({record.Node, 0});
    ++missing[at->second].queues;
  }
  return missing;
}

std::vector<Missing> nodesWithoutAnswer(const std::vector<QueueItem>& listed,
                                        const std::vector<PluginAnswer>& answers) {
  std::unordered_set<std::string_view> named;
  for (const PluginAnswer& answer : answers) named.insert(answer.Nodes.begin(), answer.Nodes.end());
  return listedNodesWhere(listed, [&](std::string_view node) { return !named.contains(node); });
}

// "node \"a\", which holds 3" or "nodes \"a\", \"b\" and 2 more, which hold
// 9", then " of the N queues listed".
std::string nodesAndTheirQueues(const std::vector<Missing>& missing, std::size_t listed) {
  std::string nodes;
  std::size_t queues = 0;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    queues += missing[i].queues;
    if (i >= kMissingNodesNamed) continue;
    if (!nodes.empty()) nodes += ", ";
    nodes += quoteText(missing[i].node);
  }
  if (missing.size() > kMissingNodesNamed) {
    nodes += " and " + std::to_string(missing.size() - kMissingNodesNamed) + " more";
  }
  return (missing.size() == 1 ? "node " : "nodes ") + nodes + ", which " +
         (missing.size() == 1 ? "holds " : "hold ") + std::to_string(queues) + " of the " +
         std::to_string(listed) + (listed == 1 ? " queue" : " queues") + " listed";
}

std::string missingNodesLine(const std::vector<Missing>& missing, std::size_t listed) {
  return std::string(kPrometheusUrlVariable) + " lacks the plugin address of " +
         nodesAndTheirQueues(missing, listed) +
         "; give the Prometheus plugin address of every node of the cluster";
}

bool passed(const ScrapeDeadline* deadline) {
  return deadline != nullptr && ScrapeDeadline::Clock::now() >= deadline->at;
}

Error deadlineLine(const ScrapeDeadline& deadline, std::string_view listing) {
  return Error{operationError("Get", listing, deadline.giveUpCause(ScrapeDeadline::Clock::now()))};
}

}  // namespace

std::optional<Error> nodesWithoutPlugin(const std::vector<QueueItem>& listed,
                                        const FoundPlugins& found) {
  const std::string setting =
      std::string(kPrometheusUrlVariable) + "=" + std::string(kDiscoverPlugins) + ": ";
  const std::unordered_set<std::string_view> running(found.runningNodes.begin(),
                                                     found.runningNodes.end());
  const std::vector<Missing> down =
      listedNodesWhere(listed, [&](std::string_view node) { return !running.contains(node); });
  if (!down.empty()) {
    return Error{setting + nodesAndTheirQueues(down, listed.size()) +
                 (down.size() == 1 ? ", is" : ", are") +
                 " not running: the management API's overview lists no listener of " +
                 (down.size() == 1 ? "it" : "them")};
  }
  const std::unordered_set<std::string_view> withPlugin(found.nodesWithPlugin.begin(),
                                                        found.nodesWithPlugin.end());
  const std::vector<Missing> without =
      listedNodesWhere(listed, [&](std::string_view node) { return !withPlugin.contains(node); });
  if (!without.empty()) {
    const bool one = without.size() == 1;
    return Error{setting + nodesAndTheirQueues(without, listed.size()) +
                 (one ? ", has" : ", have") +
                 " no Prometheus plugin listener in the management API's overview: " +
                 (one ? "its" : "their") +
                 " Prometheus plugin is not enabled (rabbitmq-plugins enable rabbitmq_prometheus)"};
  }
  return std::nullopt;
}

Result<std::vector<QueueItem>> mergePluginCounts(std::vector<QueueItem> listed,
                                                 const std::vector<PluginAnswer>& answers,
                                                 std::string_view listing,
                                                 const ScrapeDeadline* deadline) {
  if (passed(deadline)) return deadlineLine(*deadline, listing);
  if (const std::vector<Missing> missing = nodesWithoutAnswer(listed, answers); !missing.empty()) {
    return Error{missingNodesLine(missing, listed.size())};
  }
  const std::size_t count = listed.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kRecordsBetweenClockLooks == kRecordsBetweenClockLooks - 1 && passed(deadline)) {
      return deadlineLine(*deadline, listing);
    }
    QueueItem& record = listed[i];
    if (record.NodeFrom == QueueItem::From::None) continue;
    const std::optional<std::int64_t> consumers = countOf(record, answers);
    if (!consumers) continue;
    record.Consumers = *consumers;
    if (&listed[kept] != &record) listed[kept] = std::move(record);
    ++kept;
  }
  listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(kept), listed.end());
  if (count > 0 && kept == 0) {
    const std::string cause =
        (count == 1
             ? std::string("the 1 queue listed has no consumer count")
             : "none of the " + std::to_string(count) + " queues listed has a consumer count") +
        " in the Prometheus plugins' answers; were the queues declared a moment ago?";
    return Error{operationError("Get", listing, cause)};
  }
  return listed;
}

}  // namespace tavrin
