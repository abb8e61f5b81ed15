#include "scrape/plugin/plugin_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace tavrin;
using namespace std::string_literals;

struct Count {
  std::string vhost;
  std::string queue;
  std::optional<std::int64_t> consumers;
  bool operator==(const Count&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Count& c) {
  out << "{\"" << c.vhost << "\", \"" << c.queue << "\", ";
  if (c.consumers) return out << *c.consumers << "}";
  return out << "unknown}";
}

// The entries in byte order of the virtual host, then the name.
std::vector<Count> countsOf(const PluginAnswer& answer) {
  std::vector<Count> counts;
  for (const QueueCount& q : answer.Queues.entries())
    counts.push_back({q.Vhost, q.Queue, q.Consumers});
  std::sort(counts.begin(), counts.end(), [](const Count& a, const Count& b) {
    return std::tie(a.vhost, a.queue) < std::tie(b.vhost, b.queue);
  });
  return counts;
}

constexpr std::nullopt_t kUnknown = std::nullopt;

const std::string kIdentity =
    "rabbitmq_identity_info{rabbitmq_node=\"rabbit@a\",rabbitmq_cluster=\"c\"} 1\n";

struct Case {
  const char* what;
  std::string body;
  std::vector<Count> counts;  // in byte order of vhost, then name
  std::vector<std::string> nodes = {};
};

void checkTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<PluginAnswer> answer = readPluginAnswer(c.body);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(countsOf(*answer), c.counts);
    EXPECT_EQ(answer->Nodes, c.nodes);
  }
}

TEST(PluginAnswer, LinesOfTheTextFormat) {
  checkTable({
      {"empty body", "", {}},
      {"blank lines only", "\n \n\t\n\r\n", {}},
      {"one sample",
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 2\n",
       {{"/", "a", 2}}},
      {"help and type lines, and the identity",
       "# TYPE rabbitmq_detailed_queue_consumers gauge\n"
       "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 2\n"
       "# TYPE rabbitmq_identity_info untyped\n"
       "# HELP rabbitmq_identity_info RabbitMQ node & cluster identity info\n" +
           kIdentity,
       {{"/", "a", 2}},
       {"rabbit@a"}},
      {"comments of every kind",
       "#\n"
       "#HELP not a help line\n"
       "# just words {\"not\":\"json\"} 1 2 3\n"
       "# HELP name\n"
       "# HELP name docstring with \"quotes\", a \\ and \\n\n"
       "#\tTYPE name counter\n"
       "# TYPE name summary \t\n"
       "# TYPE name histogram\n"
       "# TYPE name:sub_total untyped\n"
       "# EOF\n"
       "  # indented comment\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1\n",
       {{"/", "a", 1}}},
      {"last line without a line feed",
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 3",
       {{"/", "a", 3}}},
      {"CRLF line ends",
       "# TYPE rabbitmq_detailed_queue_consumers gauge\r\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1\r\n"
       "\r\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"b\"} 2 1700000000000\r\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"c\"} 3\r",
       {{"/", "a", 1}, {"/", "b", 2}, {"/", "c", 3}}},
      {"a carriage return inside a label value is part of it",
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\rb\"} 1\n",
       {{"/", "a\rb", 1}}},
      {"blanks wherever tokens meet",
       " \trabbitmq_detailed_queue_consumers \t{ vhost\t=\t\"/\" , queue = \"a\" , } \t 4 \t 17 "
       "\t\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"b\"}5\n",
       {{"/", "a", 4}, {"/", "b", 5}}},
      {"labels in any order, other labels beside them, a trailing comma",
       "rabbitmq_detailed_queue_consumers{queue=\"a\",vhost=\"/\"} 1\n"
       "rabbitmq_detailed_queue_consumers{x=\"1\",queue=\"b\",node=\"n\",vhost=\"v\",} 2\n"
       "rabbitmq_detailed_queue_consumers{queue=\"c\",x=\"1\",x=\"2\",vhost=\"/\"} 3\n"
       "rabbitmq_identity_info{rabbitmq_cluster=\"c\",rabbitmq_node=\"rabbit@b\",} 1\n",
       {{"/", "a", 1}, {"/", "c", 3}, {"v", "b", 2}},
       {"rabbit@b"}},
      {"timestamps",
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1 1700000000000\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"b\"} 2 -5\n"
       "rabbitmq_identity_info{rabbitmq_node=\"n\"} 1 0\n",
       {{"/", "a", 1}, {"/", "b", 2}},
       {"n"}},
      {"other families are dropped, however close their names",
       "rabbitmq_detailed_queue_consumers_total{vhost=\"/\",queue=\"a\"} 1\n"
       "rabbitmq_detailed_queue_consumer{vhost=\"/\",queue=\"b\"} 1\n"
       "Rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"c\"} 1\n"
       "rabbitmq_queue_consumers{vhost=\"/\",queue=\"d\"} 1\n"
       "rabbitmq_identity_info_total{rabbitmq_node=\"x\"} 1\n"
       "rabbitmq_build_info{rabbitmq_version=\"3.10.8\"} 1\n"
       "telemetry_scrape_duration_seconds_sum{registry=\"detailed\"} 0.018876201\n"
       "go_gc_duration_seconds{quantile=\"0.5\"} NaN\n"
       "no_labels 1\n"
       "empty_labels{} 1\n"
       "a:colon:name 1\n",
       {}},
      {"another family may give a label twice (as a plugin once did with vhost)",
       "rabbitmq_queue_exchange_messages_published_total{vhost=\"/\",vhost=\"/\",x=\"e\"} 5\n",
       {}},
      {"a kept sample without its needed labels names nothing",
       "rabbitmq_detailed_queue_consumers{queue=\"a\"} 1\n"
       "rabbitmq_detailed_queue_consumers{vhost=\"/\"} 1\n"
       "rabbitmq_detailed_queue_consumers{} 1\n"
       "rabbitmq_detailed_queue_consumers 1\n"
       "rabbitmq_detailed_queue_consumers{Vhost=\"/\",Queue=\"a\"} 1\n"
       "rabbitmq_identity_info{rabbitmq_cluster=\"c\"} 1\n"
       "rabbitmq_identity_info 1\n",
       {}},
      {"empty names are names",
       "rabbitmq_detailed_queue_consumers{vhost=\"\",queue=\"\"} 1\n"
       "rabbitmq_identity_info{rabbitmq_node=\"\"} 1\n",
       {{"", "", 1}},
       {""}},
      {"the identity's value is not read",
       "rabbitmq_identity_info{rabbitmq_node=\"a\"} NaN\n"
       "rabbitmq_identity_info{rabbitmq_node=\"b\"} -1\n",
       {},
       {"a", "b"}},
  });
}

// Escapes decoded, as the identity's node shows them: that family is read
// as the text format only.
TEST(PluginAnswer, LabelValueEscapes) {
  const auto node = [](const std::string& value) {
    return "rabbitmq_identity_info{rabbitmq_node=\"" + value + "\"} 1\n";
  };
  const struct {
    const char* what;
    std::string written;
    std::string read;
  } cases[] = {
      {"a double quote", R"(say \"hi\")", "say \"hi\""},
      {"a backslash", R"(back\\slash)", "back\\slash"},
      {"a line feed", R"(two\nlines)", "two\nlines"},
      {"every escape, at both ends", R"(\n\\\"\n)", "\n\\\"\n"},
      {"two backslashes then n", R"(a\\n)", "a\\n"},
      {"a backslash before another byte stands for itself", R"(a\tb\ c\xd\\e\u00e9)",
       "a\\tb\\ c\\xd\\e\\u00e9"},
      {"written without escapes: a lone backslash is read as it is", R"(back\slash)",
       "back\\slash"},
      {"a backslash before a carriage return", "a\\\rb", "a\\\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<PluginAnswer> answer = readPluginAnswer(node(c.written));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->Nodes, std::vector<std::string>{c.read});
  }

  // A consumer count of an answer without a version names its queue as
  // read both ways (see ConsumerCountsNameTheirQueueByTheAnswersVersion):
  // where the two readings name two queues, the count is neither's.
  const auto one = [](const std::string& vhost, const std::string& queue) {
    return "rabbitmq_detailed_queue_consumers{vhost=\"" + vhost + "\",queue=\"" + queue + "\"} 1\n";
  };
  checkTable({
      {"a double quote",
       one("/", R"(say \"hi\")"),
       {{"/", "say \"hi\"", kUnknown}, {"/", R"(say \"hi\")", kUnknown}}},
      {"every escape, at both ends",
       one(R"(\\v\")", R"(\n\\\"\n)"),
       {{R"(\\v\")", R"(\n\\\"\n)", kUnknown}, {"\\v\"", "\n\\\"\n", kUnknown}}},
      {"a lone backslash reads alike both ways",
       one("/", R"(back\slash)"),
       {{"/", "back\\slash", 1}}},
      {"bytes beyond ASCII, a tab, braces, a hash and an equals sign",
       one("vh\xC3\xB6st",
           "Gr\xC3\xBC\xC3\x9F"
           "e-\xE9\x98\x9F\xE5\x88\x97\t{#=,}"),
       {{"vh\xC3\xB6st",
         "Gr\xC3\xBC\xC3\x9F"
         "e-\xE9\x98\x9F\xE5\x88\x97\t{#=,}",
         1}}},
      {"bytes that are not UTF-8 are kept as they are",
       one("/", "\xFF\xC3"),
       {{"/", "\xFF\xC3", 1}}},
      {"a NUL byte", one("/", "a\0b"s), {{"/", "a\0b"s, 1}}},
      {"escapes in a dropped line are checked, not kept",
       "other{a=\"\\\"}\\\\\\n\\q\"} 1\n" + one("/", "a"),
       {{"/", "a", 1}}},
  });
}

// A value the count cannot be taken from leaves the queue in the answer,
// its count unknown: the queue is there, its number is not known.
TEST(PluginAnswer, ValuesOfEveryKind) {
  const auto line = [](const char* queue, const char* value) {
    return "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\""s + queue + "\"} " + value +
           "\n";
  };
  checkTable({
      {"whole numbers however written",
       line("a", "0") + line("b", "2.0") + line("c", "2e0") + line("d", "1e+06") +
           line("e", "9223372036854775807") + line("f", "-0") + line("g", "+7"),
       {{"/", "a", 0},
        {"/", "b", 2},
        {"/", "c", 2},
        {"/", "d", 1000000},
        {"/", "e", INT64_MAX},
        {"/", "f", 0},
        {"/", "g", 7}}},
      {"numbers that are no count",
       line("a", "NaN") + line("b", "+Inf") + line("c", "-Inf") + line("d", "1.5") +
           line("e", "-1") + line("f", "9223372036854775808") + line("g", "1e400") +
           line("h", "2.0000000000000001"),
       {{"/", "a", kUnknown},
        {"/", "b", kUnknown},
        {"/", "c", kUnknown},
        {"/", "d", kUnknown},
        {"/", "e", kUnknown},
        {"/", "f", kUnknown},
        {"/", "g", kUnknown},
        {"/", "h", kUnknown}}},
  });
}

// The same queue twice keeps its count only when every sample agrees
// (queue_count_index_test.cpp has the rule whole); what agrees is the
// number and the name as read, not as written.
TEST(PluginAnswer, AQueueGivenMoreThanOnce) {
  const auto line = [](const char* vhost, const char* queue, const char* value) {
    return "rabbitmq_detailed_queue_consumers{vhost=\""s + vhost + "\",queue=\"" + queue + "\"} " +
           value + "\n";
  };
  checkTable({
      {"one number spelled two ways", line("/", "a", "2") + line("/", "a", "2.0"), {{"/", "a", 2}}},
      {"two numbers", line("/", "a", "2") + line("/", "a", "3"), {{"/", "a", kUnknown}}},
      {"a number and NaN", line("/", "a", "NaN") + line("/", "a", "2"), {{"/", "a", kUnknown}}},
      {"one name written escaped and unescaped, without a version: neither is known",
       line("/", "q\\\\x", "1") + line("/", "q\\x", "1"),
       {{"/", "q\\\\x", kUnknown}, {"/", "q\\x", kUnknown}}},
      {"nodes are kept as given, repeats too",
       kIdentity + kIdentity + "rabbitmq_identity_info{rabbitmq_node=\"rabbit@0\"} 1\n",
       {},
       {"rabbit@a", "rabbit@a", "rabbit@0"}},
  });
}

// A consumer count's label set, from the first '{' after the name to the
// last '}' of the line, read as the text format and as RabbitMQ 3.10's
// unescaped vhost="V",queue="N". The answer's rabbitmq_version tells which
// reading names the queue; without one, a label set the two readings read
// as two queues counts for neither.
TEST(PluginAnswer, ConsumerCountsNameTheirQueueByTheAnswersVersion) {
  const auto line = [](const std::string& labels, const char* value = "2") {
    return "rabbitmq_detailed_queue_consumers{" + labels + "} " + value + "\n";
  };
  const auto version = [](const std::string& v) {
    return "rabbitmq_build_info{rabbitmq_version=\"" + v + "\",erlang_version=\"25\"} 1\n";
  };
  // Readings that agree, or only one that reads: whatever the version.
  for (const std::string& v : {""s, version("3.10.8"), version("3.13.7"), version("3.12.1")}) {
    SCOPED_TRACE(v);
    checkTable({
        {"a plain name", v + line(R"(vhost="/",queue="plain")"), {{"/", "plain", 2}}},
        {"a lone backslash reads alike both ways",
         v + line(R"(vhost="/",queue="back\slash")"),
         {{"/", "back\\slash", 2}}},
        {"a brace inside a name", v + line(R"(vhost="/",queue="a}b")"), {{"/", "a}b", 2}}},
        {"neither reading: the sample names nothing",
         v + line(R"(vhost="/",queue="a)") + line(R"(vhost="/",queue="a",queue="b")") +
             line(R"(queue="a",vhost="/",queue="a")") + line(R"(vhost="/)") + line(R"(vhost=")") +
             line(R"(queue="q")") + line(""),
         {}},
        {"a value and a timestamp after the last brace",
         v + line(R"(vhost="/",queue="t}")", "3 1700000000000"),
         {{"/", "t}", 3}}},
    });
  }

  // Readings that differ.
  const std::string quote = line(R"(vhost="/",queue="quo"te")");
  const std::string vhostQuote = line(R"(vhost="v"h\",queue="plain")", "1");
  const std::string escape = line(R"(vhost="/",queue="a\nb")");
  const std::string lookalike = line(R"(vhost="/",queue="a",x="1")", "4");
  const std::string reordered =
      line(R"(queue="a",vhost="/")") + line(R"( vhost = "/" , queue = "b" , )");
  const std::string doubled = line(R"(vhost="/",queue="a\\b")", "4");
  {
    SCOPED_TRACE("3.10 writes label values as they are");
    const std::string v = version("3.10.8");
    checkTable({
        {"a quote in a name", v + quote, {{"/", "quo\"te", 2}}},
        {"a quote and a backslash in a virtual host", v + vhostQuote, {{"v\"h\\", "plain", 1}}},
        {"an escape sequence is the name's own bytes", v + escape, {{"/", "a\\nb", 2}}},
        {"a name that looks like another label is that name",
         v + lookalike,
         {{"/", "a\",x=\"1", 4}}},
        {"two backslashes are two", v + doubled, {{"/", "a\\\\b", 4}}},
        {"another layout is not how 3.10 writes: it names nothing", v + reordered, {}},
        {"the version after the counts counts as well", lookalike + v, {{"/", "a\",x=\"1", 4}}},
    });
  }
  {
    SCOPED_TRACE("from 3.13 on label values are escaped");
    for (const std::string& v : {version("3.13.0"), version("4.0.5")}) {
      checkTable({
          {"a quote in a name does not read as the format: nothing", v + quote, {}},
          {"an escape sequence is decoded", v + escape, {{"/", "a\nb", 2}}},
          {"a name that looks like another label is the label set's",
           v + lookalike,
           {{"/", "a", 4}}},
          {"two backslashes are one", v + doubled, {{"/", "a\\b", 4}}},
          {"another layout", v + reordered, {{"/", "a", 2}, {"/", "b", 2}}},
      });
    }
  }
  {
    SCOPED_TRACE("no one version to go by: two readings, two queues, neither known");
    for (const std::string& v : {""s, version("3.12.1"), version("3.11.5"), version("three"),
                                 version("3.10.8") + version("3.13.0")}) {
      checkTable({
          {"a quote in a name: one reading reads it", v + quote, {{"/", "quo\"te", 2}}},
          {"an escape sequence", v + escape, {{"/", "a\nb", kUnknown}, {"/", "a\\nb", kUnknown}}},
          {"a name that looks like another label",
           v + lookalike,
           {{"/", "a", kUnknown}, {"/", "a\",x=\"1", kUnknown}}},
          {"two backslashes", v + doubled, {{"/", "a\\\\b", kUnknown}, {"/", "a\\b", kUnknown}}},
          {"another layout: the format's reading alone",
           v + reordered,
           {{"/", "a", 2}, {"/", "b", 2}}},
      });
    }
  }
}

// A line of another family, or with no metric name, is passed over whatever
// it holds, once the answer names its node: a raw line feed in a label
// value of RabbitMQ 3.10 cuts lines of other families too. A line of a
// used family that is not of the format still fails the answer.
TEST(PluginAnswer, LinesOfOtherFamiliesThatAreNotOfTheFormatArePassedOver) {
  const std::string good = "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1\n";
  checkTable({
      {"broken lines of other families and lines without a name",
       kIdentity + good + "other{a=\"b\n" + "line\",queue=\"q\"} 0\n" + "# TYPE name gauges\n" +
           "name 1 2 3\n" + "<html>\n",
       {{"/", "a", 1}},
       {"rabbit@a"}},
  });
  const struct {
    const char* what;
    std::string body;
    int line;
  } failing[] = {
      {"a broken type line of a used family", kIdentity + "# TYPE rabbitmq_identity_info info\n",
       2},
      {"a broken version", kIdentity + "other{\n" + "rabbitmq_build_info{rabbitmq_version=\"3} 1\n",
       3},
      {"a consumer count cut by a raw line feed",
       kIdentity + "rabbitmq_detailed_queue_consumers{vhost=\"v\n" + "h\",queue=\"q\"} 0\n", 2},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    const Result<PluginAnswer> answer = readPluginAnswer(c.body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "the answer is not in the Prometheus text format (line " +
                                       std::to_string(c.line) + ")");
  }
}

// What one answer may hold, and the deadline, each with its own line.
TEST(PluginAnswer, TheMostAnAnswerMayHoldAndTheDeadline) {
  std::string body = kIdentity;
  for (std::size_t i = 0; i <= kMaxSeriesKept; ++i) {
    body += "rabbitmq_detailed_queue_consumers{vhost=\"\",queue=\"" + std::to_string(i) + "\"} 0\n";
  }
  const Result<PluginAnswer> past = readPluginAnswer(body);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text,
            "the answer holds more than 1000000 queue consumer counts, the most one answer may "
            "hold");

  const std::string one = "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1\n";
  const auto now = ScrapeDeadline::Clock::now();
  const ScrapeDeadline passed{now - std::chrono::seconds(2), now - std::chrono::seconds(1), "1"};
  const Result<PluginAnswer> late = readPluginAnswer(kIdentity + one, &passed);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().text.starts_with("gave up waiting for the Prometheus plugin after "))
      << late.error().text;
  EXPECT_TRUE(late.error().text.ends_with(" (scrape timeout 1s)")) << late.error().text;
  const ScrapeDeadline ahead{now, now + std::chrono::hours(1), "3600"};
  EXPECT_TRUE(readPluginAnswer(kIdentity + one, &ahead));
}

// Anything that is not the text format fails the whole answer, naming the
// line (counted from 1) where it shows.
TEST(PluginAnswer, NotTheTextFormat) {
  const std::string good = "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a\"} 1\n";
  struct {
    const char* what;
    std::string body;
    int line;
  } cases[] = {
      {"an HTML page", "<!DOCTYPE html>\n<html><body>Not found</body></html>\n", 1},
      {"a JSON object", R"({"error":"not_found","reason":"Not Found"})", 1},
      {"a JSON array", "[]", 1},
      {"gzip bytes", "\x1f\x8b\x08\x00\x00\x00\x00\x00"s, 1},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, 1},
      {"words", good + "hello world\n", 2},
      {"a name alone", good + good + "rabbitmq_detailed_queue_consumers\n", 3},
      {"a label set without a value", "rabbitmq_detailed_queue_consumers{vhost=\"/\"}\n", 1},
      {"a name that runs into its value", "name-1\n", 1},
      {"a name that starts with a digit", "1name 1\n", 1},
      {"a value that is no number", good + "name{a=\"b\"} one\n", 2},
      {"a hexadecimal value", "name 0x10\n", 1},
      {"a timestamp that is no integer", "name 1 1.5\n", 1},
      {"a timestamp beyond 64 bits", "name 1 9223372036854775808\n", 1},
      {"a third token", "name 1 2 3\n", 1},
      {"an unterminated label value, the line ended",
       "rabbitmq_identity_info{rabbitmq_node=\"a} 1\n" + good, 1},
      {"a consumer count's label set without its end",
       good + "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"a 1\n", 2},
      {"the body cut inside a label value",
       good + good + good + "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"ab", 4},
      {"the body cut inside an escape", "name{a=\"b\\", 1},
      {"the body cut inside a label set", "name{a=\"b\",", 1},
      {"the body cut after a name in a label set", "name{a", 1},
      {"an escaped line feed that is a raw one", "name{a=\"b\\\nc\"} 1\n", 1},
      {"a quote that closes nothing", "rabbitmq_identity_info{rabbitmq_node=\"a\\\"} 1\n", 1},
      {"a double quote written without escape, in a family read as the format only",
       good + "rabbitmq_identity_info{rabbitmq_node=\"quote\"d\"} 2\n", 2},
      {"a label without a value", "name{a} 1\n", 1},
      {"a label value without quotes", "name{a=b} 1\n", 1},
      {"a label value in single quotes", "name{a='b'} 1\n", 1},
      {"a label name that starts with a digit", "name{1a=\"b\"} 1\n", 1},
      {"a label name with a colon", "name{a:b=\"c\"} 1\n", 1},
      {"labels without a comma", "name{a=\"b\" c=\"d\"} 1\n", 1},
      {"two commas", "name{a=\"b\",,} 1\n", 1},
      {"a comma alone", "name{,} 1\n", 1},
      {"a label set left open", "name{a=\"b\" 1\n", 1},
      {"two label sets", "name{a=\"b\"}{c=\"d\"} 1\n", 1},
      {"a brace too many", "name{a=\"b\"}} 1\n", 1},
      {"a carriage return alone between lines", "name 1\rname 2\n", 1},
      {"a carriage return inside a line", good + "name\r 1\n", 2},
      {"a NUL byte in a name", "na\0me 1\n"s, 1},
      {"a help line without a name", "# HELP\n", 1},
      {"a help line with a bad name", "# HELP 1name doc\n", 1},
      {"a type line without a type", good + "# TYPE name\n", 2},
      {"a type line with an unknown type", "# TYPE name gauges\n", 1},
      {"a type line with OpenMetrics' type", "# TYPE name info\n", 1},
      {"a type line with more", "# TYPE name gauge extra\n", 1},
      {"a type line with a bad name", "# TYPE 1name gauge\n", 1},
      {"a node label twice", "rabbitmq_identity_info{rabbitmq_node=\"a\",rabbitmq_node=\"b\"} 1\n",
       1},
      {"lines counted across CRLF and blank lines", "# TYPE a gauge\r\n\r\n\na 1\r\na {\r\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<PluginAnswer> answer = readPluginAnswer(c.body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "the answer is not in the Prometheus text format (line " +
                                       std::to_string(c.line) + ")");
  }
}

// Answers recorded from a RabbitMQ 3.10.8 node's plugin
// (GET /metrics/detailed?family=queue_consumer_count with
// Accept: text/plain;version=0.0.4), with queues declared through the
// management API and consumers attached over AMQP. This plugin writes label
// values without escapes. The broker takes the line feeds and carriage
// returns out of a name it is given ("i25parser-line\nfeed" became
// "i25parser-linefeed"), and refuses names that are not UTF-8.
TEST(PluginAnswer, RecordedAnswers) {
  using testing_support::fixture;
  const Result<PluginAnswer> answer = readPluginAnswer(fixture("plugin-consumers-3.10.txt"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->Nodes, std::vector<std::string>{"tavrin-test@localhost"});
  const std::string nonAscii =
      "i25parser-Gr\xC3\xBC\xC3\x9F"
      "e-\xE9\x98\x9F\xE5\x88\x97";
  EXPECT_EQ(countsOf(*answer), (std::vector<Count>{
                                   {"/", "e2e-restart", 0},
                                   {"/", "e2e-vhosts", 0},
                                   {"/", "e2e-vhosts-solo", 0},
                                   {"/", nonAscii, 3},
                                   {"/", "i25parser-back\\slash", 1},
                                   {"/", "i25parser-linefeed", 0},
                                   {"/", "i25parser-plain", 0},
                                   // Named "i25parser-tab\tand \\n literal", written without
                                   // escape by a 3.10 node: the name itself, not a line feed.
                                   {"/", "i25parser-tab\tand \\n literal", 0},
                               }));

  // The same node with a queue named i25parser-quote"d (2 consumers) and a
  // virtual host named i25parser-v"h\ : the quote ends the label value early
  // for the format's reading, and the queue is read as it is written.
  const Result<PluginAnswer> unescaped =
      readPluginAnswer(fixture("plugin-consumers-3.10-quote-in-name.txt"));
  ASSERT_TRUE(unescaped) << unescaped.error().text;
  EXPECT_EQ(unescaped->Nodes, std::vector<std::string>{"tavrin-test@localhost"});
  EXPECT_EQ(countsOf(*unescaped), (std::vector<Count>{
                                      {"/", "e2e-restart", 0},
                                      {"/", "e2e-vhosts", 0},
                                      {"/", "e2e-vhosts-solo", 0},
                                      {"/", nonAscii, 3},
                                      {"/", "i25parser-amqplfcr", 0},
                                      {"/", "i25parser-back\\slash", 1},
                                      {"/", "i25parser-linefeed", 0},
                                      {"/", "i25parser-plain", 0},
                                      {"/", "i25parser-quote\"d", 2},
                                      {"/", "i25parser-tab\tand \\n literal", 0},
                                      {"i25parser-v\"h\\", "i25parser-plain", 1},
                                  }));
}

}  // namespace
