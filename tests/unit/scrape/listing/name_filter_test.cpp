// The broker's queue name filter, followed by the exporter: what RabbitMQ
// 3.10.8's management API kept for each filter on a table of 53 queue
// names (recorded on the real broker; ScrapeAgainstBroker proves the
// filter against a live one), and the queries whose filtering is left to
// the broker.

#include "scrape/listing/name_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tavrin;

// The queue names of the recorded table, as UTF-8 bytes.
const std::vector<std::string> kNames = {
    "conf",
    "CONF",
    "Conf_Room",
    "xconfx",
    "caf\xC3\xA9",            // café
    "CAF\xC3\x89",            // CAFÉ
    "\xC3\x84-upper",         // Ä-upper
    "\xC3\xA4-lower",         // ä-lower
    "\xC3\xBF-lower",         // ÿ-lower
    "\xC5\xB8-upper",         // Ÿ-upper
    "\xC3\x83-atilde",        // Ã-atilde
    "\xE3\x83\x83-katakana",  // ッ-katakana
    "\xE3\xA9\x80-cjk",       // 㩀-cjk
    "stra\xC3\x9F"
    "e",  // straße
    "STRASSE",
    "strasse",
    "\xCE\xA3-upper",   // Σ-upper
    "\xCF\x83-lower",   // σ-lower
    "\xCF\x82-final",   // ς-final
    "\xC4\xB0stanbul",  // İstanbul
    "\xC4\xB1stanbul",  // ıstanbul
    "istanbul",
    "ISTANBUL",
    "conf room",
    "conf+room",
    "conf%20room",
    "conf%room",
    "100%",
    "a.b",
    "axb",
    "a*b",
    "[ab]",
    "(x)",
    "^start",
    "end$",
    "back\\slash",
    "pi|pe",
    "conf\xF0\x9F\x8E\x89",  // conf🎉
    "a&b",
    "a=b",
    "a#b",
    "quo\"te",
    "linefeed",
    "tab\tin",
    "crq",
    "ctl\x01q",
    "zzz",
    "Zzz",
    "_under",
    "~tilde",
    "dup",
    "Dup",
    "\xC3\xA4-dup",  // ä-dup
};

// The filter the exporter applies to its unpaged listing request for
// `consumer` as it goes after "name=" on the request line.
std::optional<NameFilter> filterFor(const std::string& wire) {
  return NameFilter::fromQuery("disable_stats=true&columns=name,node,vhost,leader&name=" + wire);
}

std::vector<std::string> kept(const NameFilter& filter) {
  std::vector<std::string> out;
  for (const std::string& name : kNames)
    if (filter.matches(name)) out.push_back(name);
  return out;
}

// Each row: filters as sent (the bytes after "name="), and the names the
// broker listed for every one of them, in the table's order.
TEST(NameFilter, KeepsWhatTheBrokersFilterKeptOnTheRecordedTable) {
  const std::vector<std::string> conf = {"conf",        "CONF",      "Conf_Room",
                                         "xconfx",      "conf room", "conf+room",
                                         "conf%20room", "conf%room", "conf\xF0\x9F\x8E\x89"};
  const struct {
    std::vector<std::string> filters;
    std::vector<std::string> names;
  } rows[] = {
      {{"conf", "CONF", "cOnF"}, conf},
      {{"ConF_r"}, {"Conf_Room"}},
      // A lowered lead byte meets another character's: C3 A9 lowers to E3 A9.
      {{"\xC3\xA9", "%C3%A9", "%c3%a9", "%A9"}, {"caf\xC3\xA9", "\xE3\xA9\x80-cjk"}},
      {{"\xC3\x89", "%C3%89", "caf%C3%89", "CAF\xC3\x89"}, {"CAF\xC3\x89"}},
      {{"caf\xC3\xA9"}, {"caf\xC3\xA9"}},
      {{"\xC3\xA4"}, {"\xC3\xA4-lower", "\xC3\xA4-dup"}},
      {{"\xC3\x84"}, {"\xC3\x84-upper"}},
      {{"\xC3\xBF"}, {"\xC3\xBF-lower"}},
      {{"\xC5\xB8"}, {"\xC5\xB8-upper"}},
      {{"\xC3\x83"}, {"\xC3\x83-atilde", "\xE3\x83\x83-katakana"}},
      {{"\xC3\xA3"}, {}},
      {{"\xE3\x83\x83"}, {"\xE3\x83\x83-katakana"}},
      {{"\xE3\xA9\x80"}, {"\xE3\xA9\x80-cjk"}},
      {{"\xC3\x9F"},
       {"stra\xC3\x9F"
        "e"}},
      {{"SS", "ss"}, {"STRASSE", "strasse"}},
      {{"STRA\xC3\x9F"
        "E"},
       {"stra\xC3\x9F"
        "e"}},
      {{"\xCE\xA3"}, {"\xCE\xA3-upper"}},
      {{"\xCF\x83"}, {"\xCF\x83-lower"}},
      {{"\xCF\x82"}, {"\xCF\x82-final"}},
      {{"\xC4\xB0"}, {"\xC4\xB0stanbul"}},
      {{"\xC4\xB1"}, {"\xC4\xB1stanbul"}},
      {{"i", "I"},
       {"\xC3\x83-atilde", "\xCF\x82-final", "istanbul", "ISTANBUL", "pi|pe", "linefeed", "tab\tin",
        "~tilde"}},
      {{"istanbul", "ISTANBUL"}, {"istanbul", "ISTANBUL"}},
      {{"%C3", "%E3"},
       {"caf\xC3\xA9", "CAF\xC3\x89", "\xC3\x84-upper", "\xC3\xA4-lower", "\xC3\xBF-lower",
        "\xC3\x83-atilde", "\xE3\x83\x83-katakana", "\xE3\xA9\x80-cjk",
        "stra\xC3\x9F"
        "e",
        "\xC3\xA4-dup"}},
      {{"%FF"}, {}},
      {{"conf%20room", "conf+room"}, {"conf room"}},
      {{"conf%2Broom", "conf%2broom"}, {"conf+room"}},
      {{"conf%25room"}, {"conf%room"}},
      {{"conf%2520room"}, {"conf%20room"}},
      {{"%25"}, {"conf%20room", "conf%room", "100%"}},
      {{"100%25"}, {"100%"}},
      {{"%41-upper"}, {}},
      {{"a.b", "."}, {"a.b"}},
      {{"*", "a*b"}, {"a*b"}},
      {{"[ab]"}, {"[ab]"}},
      {{"(x)"}, {"(x)"}},
      {{"^start", "^"}, {"^start"}},
      {{"end$", "$"}, {"end$"}},
      {{"\\", "%5C", "back\\s"}, {"back\\slash"}},
      {{"|", "pi|pe"}, {"pi|pe"}},
      {{""}, kNames},
      {{"\xF0\x9F\x8E\x89", "%F0%9F%8E%89", "conf\xF0\x9F\x8E\x89"}, {"conf\xF0\x9F\x8E\x89"}},
      {{"a%26b"}, {"a&b"}},
      {{"a=b", "a%3Db"}, {"a=b"}},
      {{"a%23b"}, {"a#b"}},
      {{"quo\"te", "%22"}, {"quo\"te"}},
      {{"tab%09"}, {"tab\tin"}},
      {{"%01", "ctl%01q"}, {"ctl\x01q"}},
      {{"_"}, {"Conf_Room", "_under"}},
      {{"~"}, {"~tilde"}},
      {{"z"}, {"zzz", "Zzz"}},
  };
  for (const auto& row : rows) {
    for (const std::string& wire : row.filters) {
      SCOPED_TRACE(wire);
      const std::optional<NameFilter> filter = filterFor(wire);
      ASSERT_TRUE(filter);
      EXPECT_EQ(kept(*filter), row.names);
    }
  }
}

// How the broker reads the query, and the queries whose filtering only the
// broker can do: then nothing, and the exporter reads the broker's paged
// listing, filtered there.
TEST(NameFilter, TheQueryAsTheBrokerReadsIt) {
  const struct {
    const char* query;
    std::optional<std::string> lowered;  // nothing: the broker must filter
  } cases[] = {
      {"name=Conf", "conf"},
      {"name=conf&name=zzz", "conf"},  // the first wins
      {"name=zzz&name=conf", "zzz"},
      {"na%6De=zzz", "zzz"},  // keys are decoded too
      {"&&name=zzz&&", "zzz"},
      {"name==zzz", "=zzz"},
      {"name=zzz=", "zzz="},
      {"name=a+b%2Bc%20d", "a b+c d"},
      {"na+me=zzz", ""},  // another key: no filter
      {"x=1", ""},
      {"", ""},
      {"name=", ""},
      {"disable_stats=true&columns=name,node,vhost,leader&name=q&sort=name&sort_reverse=true", "q"},
      {"name=a.b&use_regex=TRUE", "a.b"},  // exactly "true" asks for a regular expression
      {"name=a.b&use_regex=1", "a.b"},
      {"name=a.b&use_regex=false&use_regex=true", "a.b"},
      {"Page=2&name=q", "q"},
      // The broker must filter.
      {"name=a.b&use_regex=true", std::nullopt},
      {"use_regex=true&name=a.b", std::nullopt},
      {"name=a.b&use_regex", std::nullopt},
      {"name=a.b&use%5Fregex=true", std::nullopt},
      {"name=q&page=2", std::nullopt},
      {"name=q&page_size=5", std::nullopt},
      {"name=q&page", std::nullopt},
      {"name=q&pa%67e=1", std::nullopt},
      {"name", std::nullopt},
      {"name&name=zzz", std::nullopt},
      // The broker answers 400 to a query it cannot read.
      {"name=%", std::nullopt},
      {"name=conf%", std::nullopt},
      {"name=%4", std::nullopt},
      {"name=%zz", std::nullopt},
      {"name=%%41", std::nullopt},
      {"x=%g0&name=q", std::nullopt},
      {"=zzz", std::nullopt},
      {"name=q&=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::optional<NameFilter> filter = NameFilter::fromQuery(c.query);
    ASSERT_EQ(filter.has_value(), c.lowered.has_value());
    if (filter) {
      EXPECT_EQ(filter->lowered(), *c.lowered);
    }
  }
}

// Partial matches that fail and start again inside themselves.
TEST(NameFilter, OverlappingPartialMatches) {
  const struct {
    const char* filter;
    const char* name;
    bool matches;
  } cases[] = {
      {"aab", "aaab", true},         {"abab", "abaabab", true}, {"abab", "ababa", true},
      {"aaa", "aabaa", false},       {"abc", "ab", false},      {"ab", "xAbx", true},
      {"abcabd", "abcabcabd", true}, {"a", "", false},          {"AA", "aA", true},
  };
  for (const auto& c : cases) {
    const std::optional<NameFilter> filter = filterFor(c.filter);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->matches(c.name), c.matches) << c.filter << " in " << c.name;
  }
}

}  // namespace
