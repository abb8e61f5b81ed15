// The counts of a listing read without them, from the plugins' answers: by
// virtual host and name, unknown ones left out, answers that disagree, and
// the node of the listing that no configured plugin answers for.

#include "scrape/count_merge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tavrin;

QueueItem record(std::string vhost, std::string name, std::string node,
                 QueueItem::From from = QueueItem::From::Node) {
  QueueItem item;
  item.Vhost = std::move(vhost);
  item.Name = std::move(name);
  item.Node = std::move(node);
  item.NodeFrom = from;
  return item;
}

// A plugin's answer: the node it names, and its counts.
PluginAnswer answer(std::vector<std::string> nodes, std::vector<QueueCount> counts) {
  return {std::move(nodes), QueueCountIndex(std::move(counts))};
}

// Each kept record as "vhost name node consumers".
std::vector<std::string> linesOf(const std::vector<QueueItem>& items) {
  std::vector<std::string> out;
  for (const QueueItem& item : items) {
    out.push_back(item.Vhost + " " + item.Name + " " + item.Node + " " +
                  std::to_string(item.Consumers));
  }
  return out;
}

TEST(CountMerge, EachRecordTakesTheCountOfItsVirtualHostAndName) {
  const std::vector<QueueItem> listed = {
      record("/", "conf_a", "rabbit@a"),
      record("/", "conf_b", "rabbit@b"),
      record("other", "conf_a", "rabbit@a"),
      record("/", "quorum", "rabbit@b", QueueItem::From::Leader),
      record("/", "not_counted", "rabbit@a"),
      record("/", "no_whole_number", "rabbit@a"),
      record("/", "no_leader", "", QueueItem::From::None),
      record("/", "moved", "rabbit@a"),
      record("/", "two_counts", "rabbit@a"),
      record("/", "counted_alike_twice", "rabbit@a"),
  };
  const std::vector<PluginAnswer> answers = {
      answer({"rabbit@a"}, {{"/", "conf_a", 2},
                            {"other", "conf_a", 5},
                            {"/", "no_whole_number", std::nullopt},
                            {"/", "two_counts", 1},
                            {"/", "counted_alike_twice", 4},
                            {"/", "conf_b", 0}}),
      answer({"rabbit@b"}, {{"/", "conf_b", 0},
                            {"/", "quorum", 3},
                            {"/", "moved", 6},
                            {"/", "no_leader", 1},
                            {"/", "two_counts", 2},
                            {"/", "counted_alike_twice", 4}}),
  };
  const Result<std::vector<QueueItem>> merged = mergePluginCounts(listed, answers, "L");
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(linesOf(*merged), (std::vector<std::string>{
                                  "/ conf_a rabbit@a 2",
                                  "/ conf_b rabbit@b 0",
                                  "other conf_a rabbit@a 5",
                                  "/ quorum rabbit@b 3",
                                  // Only its own node's answer counts a queue: b's
                                  // series of "moved" and of "two_counts" (a queue of
                                  // that name deleted on b, a virtual host declared
                                  // again with its queue on a) are not a's queue's.
                                  "/ two_counts rabbit@a 1",
                                  "/ counted_alike_twice rabbit@a 4",
                              }));
}

// Two addresses of one node: their answers keep a count only when they agree.
TEST(CountMerge, TwoAnswersOfOneNodeMustAgree) {
  const std::vector<QueueItem> listed = {record("/", "same", "rabbit@a"),
                                         record("/", "differ", "rabbit@a"),
                                         record("/", "one_has_it", "rabbit@a")};
  const std::vector<PluginAnswer> answers = {
      answer({"rabbit@a"}, {{"/", "same", 1}, {"/", "differ", 1}, {"/", "one_has_it", 3}}),
      answer({"rabbit@a"}, {{"/", "same", 1}, {"/", "differ", 2}}),
  };
  const Result<std::vector<QueueItem>> merged = mergePluginCounts(listed, answers, "L");
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(linesOf(*merged),
            (std::vector<std::string>{"/ same rabbit@a 1", "/ one_has_it rabbit@a 3"}));
}

// Past the deadline the merge stops with the deadline's line, however many
// records are left.
TEST(CountMerge, ThePassedDeadlineEndsTheMerge) {
  std::vector<QueueItem> listed;
  std::vector<QueueCount> counts;
  for (int i = 0; i < 10000; ++i) {
    listed.push_back(record("/", "q" + std::to_string(i), "rabbit@a"));
    counts.push_back({"/", "q" + std::to_string(i), 1});
  }
  const std::vector<PluginAnswer> answers = {answer({"rabbit@a"}, counts)};
  const auto now = ScrapeDeadline::Clock::now();
  const ScrapeDeadline passed{now - std::chrono::seconds(3), now - std::chrono::seconds(1), "2"};
  const Result<std::vector<QueueItem>> late = mergePluginCounts(listed, answers, "L", &passed);
  ASSERT_FALSE(late);
  EXPECT_TRUE(
      late.error().text.starts_with("Get \"L\": gave up waiting for the management API after "))
      << late.error().text;
  const ScrapeDeadline ahead{now, now + std::chrono::hours(1), "3600"};
  const Result<std::vector<QueueItem>> merged = mergePluginCounts(listed, answers, "L", &ahead);
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(merged->size(), listed.size());
}

TEST(CountMerge, NoRecordsNoCounts) {
  const Result<std::vector<QueueItem>> merged =
      mergePluginCounts({}, {answer({"rabbit@a"}, {{"/", "q", 1}})}, "L");
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->empty());
}

// A node of the listing that no answer names: its queues would all be
// dropped in silence. The line names every such node once, in the
// listing's order, with the queues they hold; a record whose node is
// unknown counts for none.
TEST(CountMerge, ANodeNoAnswerNamesFailsTheScrape) {
  const std::vector<PluginAnswer> answers = {answer({"rabbit@a"}, {{"/", "q1", 1}})};
  const struct {
    const char* what;
    std::vector<QueueItem> listed;
    std::string line;
  } cases[] = {
      {"one node",
       {record("/", "q1", "rabbit@a"), record("/", "q2", "rabbit@b"),
        record("/", "q3", "rabbit@b", QueueItem::From::Leader)},
       "RMQ_PROMETHEUS_URL lacks the plugin address of node \"rabbit@b\", which holds 2 of the 3 "
       "queues listed; give the Prometheus plugin address of every node of the cluster"},
      {"two nodes",
       {record("/", "q1", "rabbit@c"), record("/", "q2", "rabbit@a"), record("/", "q3", "rabbit@b"),
        record("/", "q4", "rabbit@c"), record("/", "q5", "", QueueItem::From::None)},
       "RMQ_PROMETHEUS_URL lacks the plugin address of nodes \"rabbit@c\", \"rabbit@b\", which "
       "hold 3 of the 5 queues listed; give the Prometheus plugin address of every node of the "
       "cluster"},
      {"more than three nodes: the first three named, the rest counted",
       {record("/", "q1", "rabbit@b"), record("/", "q2", "rabbit@c"), record("/", "q3", "rabbit@d"),
        record("/", "q4", "rabbit@e"), record("/", "q5", "rabbit@f"),
        record("/", "q6", "rabbit@b")},
       "RMQ_PROMETHEUS_URL lacks the plugin address of nodes \"rabbit@b\", \"rabbit@c\", "
       "\"rabbit@d\" and 2 more, which hold 6 of the 6 queues listed; give the Prometheus plugin "
       "address of every node of the cluster"},
      {"a node named in a way a line escapes",
       {record("/", "q", "rabbit@\"b\"\n")},
       "RMQ_PROMETHEUS_URL lacks the plugin address of node \"rabbit@\\\"b\\\"\\n\", which holds 1 "
       "of the 1 queue listed; give the Prometheus plugin address of every node of the cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::vector<QueueItem>> merged = mergePluginCounts(c.listed, answers, "L");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text, c.line);
  }
  // Every node named, by one answer or another, or twice.
  EXPECT_TRUE(mergePluginCounts(
      {record("/", "q1", "rabbit@b"), record("/", "q1", "rabbit@a")},
      {answer({"rabbit@b", "rabbit@a"}, {{"/", "q1", 1}}), answer({"rabbit@a"}, {})}, "L"));
}

// With RMQ_PROMETHEUS_URL=auto, a listed node that the overview does not
// name (it is not running) or names without a plugin listener: one line
// for them, those not running first; a record whose node is unknown counts
// for none.
TEST(CountMerge, AListedNodeThatIsDownOrHasNoPluginFailsTheScrape) {
  FoundPlugins found;
  found.runningNodes = {"rabbit@a", "rabbit@b", "rabbit@c", "rabbit@d"};
  found.nodesWithPlugin = {"rabbit@a"};
  const std::string off = " no Prometheus plugin listener in the management API's overview: ";
  const std::string enable =
      " Prometheus plugin is not enabled (rabbitmq-plugins enable rabbitmq_prometheus)";
  const struct {
    const char* what;
    std::vector<QueueItem> listed;
    std::optional<std::string> line;
  } cases[] = {
      {"every node with a plugin",
       {record("/", "q1", "rabbit@a"), record("/", "q2", "", QueueItem::From::None)},
       std::nullopt},
      {"nothing listed", {}, std::nullopt},
      {"a node without a plugin",
       {record("/", "q1", "rabbit@a"), record("/", "q2", "rabbit@b", QueueItem::From::Leader)},
       "RMQ_PROMETHEUS_URL=auto: node \"rabbit@b\", which holds 1 of the 2 queues listed, has" +
           off + "its" + enable},
      {"nodes without a plugin",
       {record("/", "q1", "rabbit@c"), record("/", "q2", "rabbit@b"),
        record("/", "q3", "rabbit@c")},
       "RMQ_PROMETHEUS_URL=auto: nodes \"rabbit@c\", \"rabbit@b\", which hold 3 of the 3 queues "
       "listed, have" +
           off + "their" + enable},
      {"a node not running, before one without a plugin",
       {record("/", "q1", "rabbit@b"), record("/", "q2", "rabbit@x"),
        record("/", "q3", "rabbit@a")},
       "RMQ_PROMETHEUS_URL=auto: node \"rabbit@x\", which holds 1 of the 3 queues listed, is not "
       "running: the management API's overview lists no listener of it"},
      {"nodes not running",
       {record("/", "q1", "rabbit@x"), record("/", "q2", "rabbit@y")},
       "RMQ_PROMETHEUS_URL=auto: nodes \"rabbit@x\", \"rabbit@y\", which hold 2 of the 2 queues "
       "listed, are not running: the management API's overview lists no listener of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Error> line = nodesWithoutPlugin(c.listed, found);
    EXPECT_EQ(line ? std::optional<std::string>(line->text) : std::nullopt, c.line);
  }
}

// Records listed, and not one count among them: served, the scrape would
// read as a target with no queues.
TEST(CountMerge, NotOneCountFailsTheScrape) {
  const std::vector<PluginAnswer> answers = {
      answer({"rabbit@a"}, {{"/", "other", 1}, {"/", "nan", std::nullopt}})};
  const struct {
    std::vector<QueueItem> listed;
    std::string line;
  } cases[] = {
      {{record("/", "q", "rabbit@a")},
       "Get \"L\": the 1 queue listed has no consumer count in the Prometheus plugins' answers; "
       "were the queues declared a moment ago?"},
      {{record("/", "q", "rabbit@a"), record("/", "nan", "rabbit@a"),
        record("/", "other", "", QueueItem::From::None)},
       "Get \"L\": none of the 3 queues listed has a consumer count in the Prometheus plugins' "
       "answers; were the queues declared a moment ago?"},
  };
  for (const auto& c : cases) {
    const Result<std::vector<QueueItem>> merged = mergePluginCounts(c.listed, answers, "L");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text, c.line);
  }
}

}  // namespace
