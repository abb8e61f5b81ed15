#include "scrape/count_merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "scrape/address/request_address.hpp"
#include "scrape/plugin/plugin_setting.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// The count the answers agree on for one queue: each answer that counts it
// gives the same whole number. A queue counted by two answers (a queue
// that moved between nodes while they were read, two addresses of one
// node) keeps its count only when they agree.
std::optional<std::int64_t> countOf(const QueueItem& record,
                                    const std::vector<PluginAnswer>& answers) {
  std::optional<std::int64_t> count;
  bool found = false;
  for (const PluginAnswer& answer : answers) {
    const QueueCount* entry = answer.Queues.find(record.Vhost, record.Name);
    if (entry == nullptr) continue;
    if (!entry->Consumers || (found && entry->Consumers != count)) return std::nullopt;
    count = entry->Consumers;
    found = true;
  }
  return count;
}

// The nodes of the listing that no answer names, in the order they first
// show, each with how many of the listed queues it holds.
struct Missing {
  std::string node;
  std::size_t queues = 0;
};

std::vector<Missing> nodesWithoutAnswer(const std::vector<QueueItem>& listed,
                                        const std::vector<PluginAnswer>& answers) {
  std::vector<std::string> named;
  for (const PluginAnswer& answer : answers) {
    named.insert(named.end(), answer.Nodes.begin(), answer.Nodes.end());
  }
  std::sort(named.begin(), named.end());
  std::vector<Missing> missing;
  for (const QueueItem& record : listed) {
    if (record.NodeFrom == QueueItem::From::None) continue;
    if (std::binary_search(named.begin(), named.end(), record.Node)) continue;
    auto known = std::find_if(missing.begin(), missing.end(),
                              [&](const Missing& m) { return m.node == record.Node; });
    if (known == missing.end()) known = missing.insert(missing.end(), {record.Node, 0});
    ++known->queues;
  }
  return missing;
}

std::string missingNodesLine(const std::vector<Missing>& missing, std::size_t listed) {
  std::string nodes;
  std::size_t queues = 0;
  for (const Missing& m : missing) {
    if (!nodes.empty()) nodes += ", ";
    nodes += quoteText(m.node);
    queues += m.queues;
  }
  return std::string(kPrometheusUrlVariable) + " lacks the plugin address of " +
         (missing.size() == 1 ? "node " : "nodes ") + nodes + ", which " +
         (missing.size() == 1 ? "holds " : "hold ") + std::to_string(queues) + " of the " +
         std::to_string(listed) + (listed == 1 ? " queue" : " queues") +
         " listed; give the Prometheus plugin address of every node of the cluster";
}

}  // namespace

Result<std::vector<QueueItem>> mergePluginCounts(std::vector<QueueItem> listed,
                                                 const std::vector<PluginAnswer>& answers,
                                                 std::string_view listing) {
  if (const std::vector<Missing> missing = nodesWithoutAnswer(listed, answers); !missing.empty()) {
    return Error{missingNodesLine(missing, listed.size())};
  }
  const std::size_t count = listed.size();
  std::size_t kept = 0;
  for (QueueItem& record : listed) {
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
