#pragma once
// One metric line per queue record.

#include <string>

#include "scrape/listing_decode.hpp"

namespace tavrin {

// Fills `line` (reusing its storage) with
//   ecallmgr_fs_conferences_shared{conference_name="N", node_name="D"} C\n
// Label values are escaped as the text exposition format requires:
// backslash, double quote and line feed as \\, \" and \n.
void formatMetricLine(const QueueItem& item, std::string& line);

}  // namespace tavrin
