#include "scrape/plugin/queue_count_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "text/concat.hpp"

namespace {

using namespace tavrin;

constexpr std::nullopt_t kUnknown = std::nullopt;

using Entry = std::tuple<std::string, std::string, std::optional<std::int64_t>>;

std::vector<Entry> sortedEntries(const QueueCountIndex& index) {
  std::vector<Entry> out;
  for (const QueueCount& q : index.entries()) out.emplace_back(q.Vhost, q.Queue, q.Consumers);
  std::sort(out.begin(), out.end());
  return out;
}

// Each queue once: its count when all its samples give the same one,
// unknown otherwise, whatever the order of the samples.
TEST(QueueCountIndex, OneEntryPerQueue) {
  struct {
    const char* what;
    std::vector<QueueCount> samples;
    std::vector<Entry> entries;
  } cases[] = {
      {"none", {}, {}},
      {"one", {{"/", "a", 2}}, {{"/", "a", 2}}},
      {"one unknown", {{"/", "a", kUnknown}}, {{"/", "a", kUnknown}}},
      {"twice, agreeing", {{"/", "a", 2}, {"/", "a", 2}}, {{"/", "a", 2}}},
      {"twice, disagreeing", {{"/", "a", 2}, {"/", "a", 3}}, {{"/", "a", kUnknown}}},
      {"a count and an unknown", {{"/", "a", 0}, {"/", "a", kUnknown}}, {{"/", "a", kUnknown}}},
      {"an unknown and a count", {{"/", "a", kUnknown}, {"/", "a", 0}}, {{"/", "a", kUnknown}}},
      {"both unknown", {{"/", "a", kUnknown}, {"/", "a", kUnknown}}, {{"/", "a", kUnknown}}},
      {"three times, the last disagreeing",
       {{"/", "a", 1}, {"/", "a", 1}, {"/", "a", 4}},
       {{"/", "a", kUnknown}}},
      {"three times, the middle disagreeing",
       {{"/", "a", 1}, {"/", "a", 4}, {"/", "a", 1}},
       {{"/", "a", kUnknown}}},
      {"repeats apart",
       {{"/", "a", 1}, {"/", "b", 5}, {"/", "a", 1}, {"/", "b", 6}, {"/", "a", 1}},
       {{"/", "a", 1}, {"/", "b", kUnknown}}},
      {"one name in two virtual hosts",
       {{"/", "a", 1}, {"other", "a", 2}},
       {{"/", "a", 1}, {"other", "a", 2}}},
      {"names that join alike", {{"ab", "c", 1}, {"a", "bc", 2}}, {{"a", "bc", 2}, {"ab", "c", 1}}},
      {"virtual host and name swapped (one hash)",
       {{"x", "y", 1}, {"y", "x", 2}, {"x", "y", 1}},
       {{"x", "y", 1}, {"y", "x", 2}}},
      {"empty names",
       {{"", "", 0}, {"", "a", 1}, {"a", "", 2}},
       {{"", "", 0}, {"", "a", 1}, {"a", "", 2}}},
      {"names that differ in a NUL",
       {{"/", std::string("a\0b", 3), 1}, {"/", "a", 2}},
       {{"/", "a", 2}, {"/", std::string("a\0b", 3), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sortedEntries(QueueCountIndex(c.samples)), c.entries);
    std::vector<QueueCount> reversed(c.samples.rbegin(), c.samples.rend());
    EXPECT_EQ(sortedEntries(QueueCountIndex(reversed)), c.entries);
  }
}

TEST(QueueCountIndex, Find) {
  const QueueCountIndex index(
      {{"ab", "c", 1}, {"a", "bc", 2}, {"/", "q", kUnknown}, {"other", "q", 4}, {"q", "other", 5}});
  struct {
    std::string vhost;
    std::string queue;
    bool found;
    std::optional<std::int64_t> consumers;
  } cases[] = {
      {"ab", "c", true, 1},    {"a", "bc", true, 2},    {"/", "q", true, kUnknown},
      {"other", "q", true, 4}, {"q", "other", true, 5}, {"a", "b", false, {}},
      {"abc", "", false, {}},  {"", "abc", false, {}},  {"/", "Q", false, {}},
      {"q", "/", false, {}},   {"zzz", "q", false, {}}, {"", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vhost + " " + c.queue);
    const QueueCount* found = index.find(c.vhost, c.queue);
    ASSERT_EQ(found != nullptr, c.found);
    if (!found) continue;
    EXPECT_EQ(found->Vhost, c.vhost);
    EXPECT_EQ(found->Queue, c.queue);
    EXPECT_EQ(found->Consumers, c.consumers);
  }
  EXPECT_EQ(QueueCountIndex().find("/", "q"), nullptr);
}

// Many queues, many sharing a hash (every pair swapped), repeats among them,
// in a shuffled order: each is found with its own count, and nothing else is.
TEST(QueueCountIndex, ManyQueuesSharingHashes) {
  std::vector<QueueCount> samples;
  for (int i = 0; i < 60; ++i) {
    for (int j = 0; j < 60; ++j) {
      const std::string a = concat("n", std::to_string(i));
      const std::string b = concat("n", std::to_string(j));
      samples.push_back({a, b, i * 100 + j});
      if ((i + j) % 7 == 0) samples.push_back({a, b, i * 100 + j});            // agrees
      if ((i * j) % 11 == 1) samples.push_back({a, b, std::int64_t{-1} - i});  // disagrees
    }
  }
  std::shuffle(samples.begin(), samples.end(), std::mt19937(25));
  const QueueCountIndex index(samples);
  EXPECT_EQ(index.size(), 3600u);
  for (int i = 0; i < 60; ++i) {
    for (int j = 0; j < 60; ++j) {
      const std::string a = concat("n", std::to_string(i));
      const std::string b = concat("n", std::to_string(j));
      SCOPED_TRACE(a + " " + b);
      const QueueCount* found = index.find(a, b);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Vhost, a);
      EXPECT_EQ(found->Queue, b);
      const std::optional<std::int64_t> expected =
          (i * j) % 11 == 1 ? kUnknown : std::optional<std::int64_t>(i * 100 + j);
      EXPECT_EQ(found->Consumers, expected);
    }
  }
  EXPECT_EQ(index.find("n1", "n60"), nullptr);
  EXPECT_EQ(index.find("n60", "n1"), nullptr);
}

}  // namespace
