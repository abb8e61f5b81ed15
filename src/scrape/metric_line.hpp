#pragma once
// One metric line per queue record.

#include <string>
#include <vector>

#include "scrape/listing/listing_decode.hpp"

namespace tavrin {

// Dashboards and alert rules select on this exact form (docs/contract.md,
// C-metric-line, C-vhost-label). Fills `line` (reusing its storage) with
//   ecallmgr_fs_conferences_shared{conference_name="N", node_name="D"} C\n
// or, with `withVirtualHost`,
//   ecallmgr_fs_conferences_shared{conference_name="N", node_name="D", vhost="V"} C\n
// Label values are escaped as the text exposition format requires:
// backslash, double quote and line feed as \\, \" and \n.
void formatMetricLine(const QueueItem& item, std::string& line, bool withVirtualHost = false);

// For each record of `items`, whether another record shares its name and
// node: queues of one name in two virtual hosts, whose lines would have one
// label set and so one series, unless the virtual host tells them apart.
std::vector<bool> sharedNameAndNode(const std::vector<QueueItem>& items);

}  // namespace tavrin
