#include "scrape/metric_line.hpp"

#include <string_view>

#include "text/decimal.hpp"

namespace tavrin {

namespace {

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
  out.append(value, from, std::string_view::npos);
}

}  // namespace

void formatMetricLine(const QueueItem& item, std::string& line) {
  line.assign("ecallmgr_fs_conferences_shared{conference_name=\"");
  appendLabelValue(line, item.Name);
  line += "\", node_name=\"";
  appendLabelValue(line, item.Node);
  line += "\"} ";
  appendDecimal(line, item.Consumers);
  line += '\n';
}

}  // namespace tavrin
