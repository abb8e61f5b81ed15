#include "scrape/metric_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

TEST(MetricLine, TheVirtualHostIsAThirdLabelEscapedLikeTheOthers) {
  struct {
    QueueItem item;
    std::string line;
  } cases[] = {
      {{1, "q", "n", "/"},
       "ecallmgr_fs_conferences_shared{conference_name=\"q\", node_name=\"n\", vhost=\"/\"} 1\n"},
      {{2, "q", "n", ""},
       "ecallmgr_fs_conferences_shared{conference_name=\"q\", node_name=\"n\", vhost=\"\"} 2\n"},
      {{3, "q", "n", "a\"b\\c\nd\xc3\xa9"},
       "ecallmgr_fs_conferences_shared{conference_name=\"q\", node_name=\"n\", "
       "vhost=\"a\\\"b\\\\c\\nd\xc3\xa9\"} 3\n"},
  };
  std::string line = "left over";
  for (const auto& c : cases) {
    formatMetricLine(c.item, line, true);
    EXPECT_EQ(line, c.line);
  }
}

// Only records that share both name and node with another record need the
// virtual host; the same name on two nodes, or two names on one node, are
// two series already.
TEST(MetricLine, SharedNameAndNode) {
  const auto shared = [](const std::vector<QueueItem>& items) { return sharedNameAndNode(items); };
  using Flags = std::vector<bool>;
  EXPECT_EQ(shared({}), Flags{});
  EXPECT_EQ(shared({{1, "q", "n", "/"}}), Flags{false});
  EXPECT_EQ(shared({{1, "q", "n", "/"}, {2, "q", "n", "other"}}), (Flags{true, true}));
  EXPECT_EQ(shared({{1, "q", "n1", "/"}, {2, "q", "n2", "other"}}), (Flags{false, false}));
  EXPECT_EQ(shared({{1, "q", "n", "/"}, {2, "r", "n", "/"}}), (Flags{false, false}));
  EXPECT_EQ(shared({{1, "q", "n", "a"},
                    {2, "r", "n", "a"},
                    {3, "q", "n", "b"},
                    {4, "s", "n", "a"},
                    {5, "q", "n", "c"}}),
            (Flags{true, false, true, false, true}));
  // Name and node are compared whole, not as one joined text.
  EXPECT_EQ(shared({{1, "ab", "c", "/"}, {2, "a", "bc", "x"}}), (Flags{false, false}));
  EXPECT_EQ(shared({{1, "a\0b"s, "n", "/"}, {2, "a\0c"s, "n", "x"}}), (Flags{false, false}));
}

}  // namespace
