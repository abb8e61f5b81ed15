/*
 * Turns queue records into text exposition lines and finds the records whose lines would otherwise
 * carry equal labels. The scrape handler runs sharedNameAndNode over the whole listing first, then
 * passes each record's flag to formatMetricLine as withVirtualHost. No state is kept between
 * calls.
 */
#include "scrape/metric_line.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "text/decimal.hpp"

namespace tavrin {

namespace {

// Appends unescaped runs whole: for a"b it adds a, then \", then the run from index 2.
void appendLabelValue(std::string& out, std::string_view value) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(value, from, i - from);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    from = i + 1;
  }
  // After a trailing escape `from` equals the size, which append accepts as an empty run.
  out.append(value, from, std::string_view::npos);
}

// A record's name and node, as the listing holds them.
struct NameAndNode {
  std::string_view name;
  std::string_view node;
  bool operator==(const NameAndNode&) const = default;
};

struct NameAndNodeHash {
  std::size_t operator()(const NameAndNode& key) const {
    const std::size_t name = std::hash<std::string_view>{}(key.name);
    const std::size_t node = std::hash<std::string_view>{}(key.node);
    // The shifts make order count; a plain XOR would give 0 whenever name equals node.
    return name ^ (node + 0x9e3779b97f4a7c15u + (name << 6) + (name >> 2));
  }
};

}  // namespace

void formatMetricLine(const QueueItem& item, std::string& line, bool withVirtualHost) {
  line.assign("ecallmgr_fs_conferences_shared{conference_name=\"");
  appendLabelValue(line, item.Name);
  line += "\", node_name=\"";
  appendLabelValue(line, item.Node);
  if (withVirtualHost) {
    line += "\", vhost=\"";
    appendLabelValue(line, item.Vhost);
  }
  line += "\"} ";
  appendDecimal(line, item.Consumers);
  line += '\n';
}

std::vector<bool> sharedNameAndNode(const std::vector<QueueItem>& items) {
  std::vector<bool> shared(items.size(), false);
  // Each name and node seen, with the first record that has them.
  std::unordered_map<NameAndNode, std::size_t, NameAndNodeHash> first;
  first.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An existing entry keeps its first index: with records 0, 2 and 5 alike, 2 marks 0 and 2,
    // then 5 marks 0 and 5.
    const auto [at, isNew] = first.try_emplace({items[i].Name, items[i].Node}, i);
    if (isNew) continue;
    shared[at->second] = true;
    shared[i] = true;
  }
  return shared;
}

}  // namespace tavrin
