#include "scrape/metric_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace tavrin;

using namespace std::string_literals;

TEST(MetricLine, Table) {
  struct {
    QueueItem item;
    std::string line;
  } cases[] = {
      {{3, "q", "rabbit@host", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"q\", node_name=\"rabbit@host\"} 3\n"},
      {{0, "", "", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"\", node_name=\"\"} 0\n"},
      {{-1, "a b", "n", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"a b\", node_name=\"n\"} -1\n"},
      {{std::numeric_limits<std::int64_t>::max(), "x", "y", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"x\", node_name=\"y\"} "
       "9223372036854775807\n"},
      {{std::numeric_limits<std::int64_t>::min(), "x", "y", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"x\", node_name=\"y\"} "
       "-9223372036854775808\n"},
      // Quotes, backslashes and line feeds are escaped; nothing else is.
      {{1, "say \"hi\"\\\n", "n\"} 9\nforged{a=\"", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"say \\\"hi\\\"\\\\\\n\", "
       "node_name=\"n\\\"} 9\\nforged{a=\\\"\"} 1\n"},
      {{2, "100% %s %d\t\xc3\xa9", "n", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"100% %s %d\t\xc3\xa9\", node_name=\"n\"} "
       "2\n"},
      {{5, "nul\0in"s, "n", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"nul\0in\", node_name=\"n\"} 5\n"s},
  };
  std::string line = "left over from an earlier line";
  for (const auto& c : cases) {
    formatMetricLine(c.item, line);
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
