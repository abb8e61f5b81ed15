#include "scrape/listing/listing_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scrape/listing/name_filter.hpp"
#include "scrape/transport/deadline.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Record {
  std::int64_t consumers;
  std::string name;
  std::string node;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.consumers << ", \"" << r.name << "\", \"" << r.node << "\"}";
}

struct Decoded {
  std::vector<Record> records;
  bool success = false;
};

Decoded decode(std::string_view body) {
  Response response;
  Decoded d;
  d.success = decodeListingResult(body, response) == DecodeResult::Success;
  for (const QueueItem& item : response.Items) {
    d.records.push_back({item.Consumers, item.Name, item.Node});
  }
  return d;
}

struct Case {
  const char* what;
  std::string body;
  std::vector<Record> records;
  bool success;
};

void checkTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.body);
    EXPECT_EQ(d.success, c.success);
    EXPECT_EQ(d.records, c.records);
  }
}

const std::string kThree =
    R"({"items":[{"name":"a","node":"n1","consumers":1},)"
    R"({"name":"b","node":"n2","consumers":2},{"name":"c","node":"n3","consumers":3}]})";
const std::vector<Record> kThreeRecords = {{1, "a", "n1"}, {2, "b", "n2"}, {3, "c", "n3"}};

const std::string kFffd = "\xEF\xBF\xBD";

TEST(ListingDecode, PageShapes) {
  checkTable({
      {"three records in listing order", kThree, kThreeRecords, true},
      {"trailing whitespace", " \t\r\n" + kThree + " \t\r\n", kThreeRecords, true},
      {"error description only", R"({"error":"not_authorized","reason":"Login failed"})", {}, true},
      {"empty object", "{}", {}, true},
      {"null page", "null", {}, true},
      {"ITEMS", R"({"ITEMS":[{"name":"a","consumers":1}]})", {{1, "a", ""}}, true},
      {"Items", R"({"Items":[{"name":"a","consumers":1}]})", {{1, "a", ""}}, true},
      {"iTeMs", R"({"iTeMs":[{"name":"a","consumers":1}]})", {{1, "a", ""}}, true},
      {"items null", R"({"items":null})", {}, true},
      {"items empty", R"({"items":[]})", {}, true},
      {"page is an array", "[" + kThree + "]", {}, false},
      {"page is a string", R"("items")", {}, false},
      {"page is a number", "5", {}, false},
      {"page is true", "true", {}, false},
      {"items is an object", R"({"items":{"name":"a","consumers":1}})", {}, false},
      {"items is a string", R"({"items":"a"})", {}, false},
      {"items is a number", R"({"items":3})", {}, false},
      {"items is false", R"({"items":false})", {}, false},
      {"Record fields at page level are not records", R"({"name":"a","consumers":4})", {}, true},
  });
}

// A listing is an object whose items member (the last one, when written
// more than once) holds an array, empty or not; anything else the broker,
// or something in front of it, can answer is not one. `Listed` counts the
// records of the last items array, kept or not.
TEST(ListingDecode, ListingOrNot) {
  struct {
    const char* what;
    std::string body;
    bool listing;
    std::size_t listed;
    std::size_t kept;
    DecodeResult result;
  } cases[] = {
      {"empty items", R"({"items":[]})", true, 0, 0, DecodeResult::Success},
      {"items beside other members", R"({"page":1,"items":[],"page_count":0})", true, 0, 0,
       DecodeResult::Success},
      {"ITEMS", R"({"ITEMS":[{"consumers":1}]})", true, 1, 1, DecodeResult::Success},
      {"records without counts", R"({"items":[{},{"name":"a"},null,{"consumers":null}]})", true, 4,
       0, DecodeResult::Success},
      {"records of the wrong kind", R"({"items":[0,"a",true]})", true, 3, 0,
       DecodeResult::KindError},
      {"some with counts", R"({"items":[{"consumers":0},{},{"consumers":2}]})", true, 3, 2,
       DecodeResult::Success},
      {"null items then an array", R"({"items":null,"items":[{}]})", true, 1, 0,
       DecodeResult::Success},
      {"empty object", "{}", false, 0, 0, DecodeResult::Success},
      {"null", "null", false, 0, 0, DecodeResult::Success},
      {"error object", R"({"error":"not_authorized","reason":"Login failed"})", false, 0, 0,
       DecodeResult::Success},
      {"items null", R"({"items":null})", false, 0, 0, DecodeResult::Success},
      {"items an object", R"({"items":{"consumers":1}})", false, 0, 0, DecodeResult::KindError},
      {"items a number", R"({"items":0})", false, 0, 0, DecodeResult::KindError},
      {"items a text", R"({"items":"[]"})", false, 0, 0, DecodeResult::KindError},
      {"an array then null", R"({"items":[{"consumers":1}],"items":null})", false, 0, 0,
       DecodeResult::Success},
      {"an array then a number", R"({"items":[{"consumers":1}],"Items":5})", false, 1, 1,
       DecodeResult::KindError},
      {"items only deeper down", R"({"data":{"items":[{"consumers":1}]}})", false, 0, 0,
       DecodeResult::Success},
      {"top-level array", R"([{"items":[]}])", false, 0, 0, DecodeResult::KindError},
      {"top-level number", "0", false, 0, 0, DecodeResult::KindError},
      {"top-level text", R"("items")", false, 0, 0, DecodeResult::KindError},
      {"top-level false", "false", false, 0, 0, DecodeResult::KindError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response response;
    EXPECT_EQ(decodeListingResult(c.body, response), c.result);
    EXPECT_EQ(response.IsListing, c.listing);
    EXPECT_EQ(response.Listed, c.listed);
    EXPECT_EQ(response.Items.size(), c.kept);
  }
}

// Records without a count are counted and never stored: a page of a
// million of them leaves a list that never took any memory.
TEST(ListingDecode, ManyRecordsWithoutCountsKeepNone) {
  for (const std::string element : {"0", "{}", R"({"name":"a","node":"n","consumers":null})"}) {
    SCOPED_TRACE(element);
    std::string body = R"({"items":[)";
    for (int i = 0; i < 1000000; ++i) {
      if (i) body += ',';
      body += element;
    }
    body += R"(,{"name":"last","consumers":1}]})";
    Response response;
    decodeListingResult(body, response);
    EXPECT_TRUE(response.IsListing);
    EXPECT_EQ(response.Listed, 1000001u);
    ASSERT_EQ(response.Items.size(), 1u);
    EXPECT_EQ(response.Items[0].Name, "last");
    EXPECT_LT(response.Items.capacity(), 16u);
  }
}

TEST(ListingDecode, SyntaxErrorsLeaveNoRecords) {
  checkTable({
      {"empty", "", {}, false},
      {"whitespace only", " \t\r\n", {}, false},
      {"trailing character", kThree + "x", {}, false},
      {"trailing character after whitespace", kThree + "\n}", {}, false},
      {"second value", kThree + " {}", {}, false},
      {"second null", "null null", {}, false},
      {"byte-order mark", "\xEF\xBB\xBF" + kThree, {}, false},
      {"cut short", kThree.substr(0, kThree.size() - 1), {}, false},
      {"trailing comma", R"({"items":[{"name":"a"},]})", {}, false},
      {"comment", R"({"items":[{"name":"a"}]} // c)", {}, false},
      {"single quotes", R"({'items':[]})", {}, false},
      {"raw line feed in a string", "{\"items\":[{\"name\":\"a\nb\"}]}", {}, false},
      {"raw control byte in an unknown member",
       "{\"items\":[{\"name\":\"a\"}],\"x\":\"\x01\"}",
       {},
       false},
      {"raw NUL in a string", "{\"items\":[{\"name\":\"a\0\"}]}"s, {}, false},
      {"unknown escape", R"({"items":[{"name":"\q"}]})", {}, false},
      {"leading zero", R"({"items":[{"consumers":01}]})", {}, false},
      {"plus sign", R"({"items":[{"consumers":+1}]})", {}, false},
      {"NaN", R"({"items":[{"consumers":NaN}]})", {}, false},
      // A kind error first does not let the records through a later fault.
      {"kind error then syntax error", R"({"items":[{"name":5,"node":"n"}]} x)", {}, false},
      {"lone surrogate then syntax error", R"({"items":[{"name":"\ud800"}]},)", {}, false},
  });
}

// A count the record does not give (absent, null, or a value of another
// kind than an integer in the signed 64-bit range) is unknown: the record is
// counted as listed and not kept. A real 0 is kept.
TEST(ListingDecode, ConsumersKinds) {
  const auto body = [](const std::string& consumers) {
    const std::string member = consumers.empty() ? "" : R"("consumers":)" + consumers + ",";
    return R"({"items":[{"name":"q",)" + member +
           R"("node":"n"},{"name":"r","node":"m","consumers":7}]})";
  };
  struct NumberCase {
    std::string text;  // empty: no consumers member
    bool kept;
    std::int64_t consumers;
    bool success;
  };
  const NumberCase cases[] = {
      {"0", true, 0, true},
      {"-4", true, -4, true},
      {"-0", true, 0, true},
      {"9223372036854775807", true, INT64_MAX, true},
      {"-9223372036854775808", true, INT64_MIN, true},
      {"", false, 0, true},
      {"null", false, 0, true},
      {"9223372036854775808", false, 0, false},
      {"18446744073709551615", false, 0, false},
      {"18446744073709551616", false, 0, false},
      {"-9223372036854775809", false, 0, false},
      {"2.5", false, 0, false},
      {"1.0", false, 0, false},
      {"-0.0", false, 0, false},
      {"1e3", false, 0, false},
      {"1E0", false, 0, false},
      {"0e0", false, 0, false},
      {"\"5\"", false, 0, false},
      {"\"0\"", false, 0, false},
      {"true", false, 0, false},
      {"false", false, 0, false},
      {"{\"consumers\":5}", false, 0, false},
      {"[5]", false, 0, false},
      {"[]", false, 0, false},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text.empty() ? "absent" : c.text);
    Response response;
    EXPECT_EQ(decodeListingResult(body(c.text), response) == DecodeResult::Success, c.success);
    std::vector<Record> records;
    for (const QueueItem& item : response.Items) {
      records.push_back({item.Consumers, item.Name, item.Node});
    }
    std::vector<Record> expected;
    if (c.kept) expected.push_back({c.consumers, "q", "n"});
    expected.push_back({7, "r", "m"});
    EXPECT_EQ(records, expected);
    EXPECT_EQ(response.Listed, 2u);
    EXPECT_TRUE(response.IsListing);
  }
}

TEST(ListingDecode, FieldKindsAndPlaces) {
  checkTable({
      {"name a number",
       R"({"items":[{"name":5,"node":"n","consumers":1}]})",
       {{1, "", "n"}},
       false},
      {"node true", R"({"items":[{"name":"a","node":true,"consumers":1}]})", {{1, "a", ""}}, false},
      {"name an object skipped whole",
       R"({"items":[{"name":{"name":"x","consumers":9},"consumers":1}]})",
       {{1, "", ""}},
       false},
      {"node an array skipped whole",
       R"({"items":[{"node":[{"node":"x"}],"name":"a","consumers":1}]})",
       {{1, "a", ""}},
       false},
      {"null leaves fields",
       R"({"items":[{"name":"a","node":"n","consumers":3,)"
       R"("name":null,"node":null,"consumers":null}]})",
       {{3, "a", "n"}},
       true},
      {"a kind error leaves the earlier value",
       R"({"items":[{"consumers":3,"consumers":"4"}]})",
       {{3, "", ""}},
       false},
      {"decoding goes on after a kind error",
       R"({"items":[{"name":1,"consumers":1},{"name":"b","consumers":2.5},)"
       R"({"name":"c","consumers":3}]})",
       {{1, "", ""}, {3, "c", ""}},
       false},
      // Elements that are no record give no count: none of them is kept.
      {"record, 5 and null",
       R"({"items":[{"name":"a","node":"n","consumers":2},5,null]})",
       {{2, "a", "n"}},
       false},
      {"elements of every kind",
       R"({"items":["a",[{"consumers":1}],true,1.5,null,{}]})",
       {},
       false},
      {"only nulls", R"({"items":[null,null]})", {}, true},
      {"missing members keep defaults",
       R"({"items":[{"consumers":0},{"node":"n","consumers":1}]})",
       {{0, "", ""}, {1, "", "n"}},
       true},
      {"two name members keep the second",
       R"({"items":[{"name":"a","name":"b","consumers":0}]})",
       {{0, "b", ""}},
       true},
      {"Name and NODE",
       R"({"items":[{"Name":"a","NODE":"n","CONSUMERS":4}]})",
       {{4, "a", "n"}},
       true},
      {"name then NAME: input order",
       R"({"items":[{"name":"a","NAME":"b","consumers":0}]})",
       {{0, "b", ""}},
       true},
      {"NAME then name: input order",
       R"({"items":[{"NAME":"a","name":"b","consumers":0}]})",
       {{0, "b", ""}},
       true},
      {"consumers then Consumers",
       R"({"items":[{"consumers":1,"Consumers":2}]})",
       {{2, "", ""}},
       true},
      {"near misses are skipped",
       R"({"items":[{"consumers":5,"names":"x","nam":"x","consumer":1,"consumer_capacity":2,)"
       R"("nodes":"x"," name":"x","name ":"x","":"x"}]})",
       {{5, "", ""}},
       true},
      {"unknown members at every level",
       R"({"a":{"items":[{"name":"bad"}]},"items":[{"consumers":0,"x":{"name":"bad","consumers":9,)"
       R"("items":[1]},"name":"q","y":[[{"node":"bad"}],{"z":null}],"node":"n","w":-1.5e300,)"
       R"("v":true,"u":null,"t":18446744073709551616}],"b":[{"items":null}],"c":"s"})",
       {{0, "q", "n"}},
       true},
      {"items inside a record is unknown",
       R"({"items":[{"items":[{"name":"x","consumers":1}],"name":"a","consumers":0}]})",
       {{0, "a", ""}},
       true},
  });
}

TEST(ListingDecode, MemberNameFolding) {
  checkTable({
      {"escaped name", R"({"items":[{"n\u0061me":"a","consumers":0}]})", {{0, "a", ""}}, true},
      {"escaped upper-case name",
       R"({"\u0049TEMS":[{"\u004e\u0041\u004d\u0045":"a","consumers":0}]})",
       {{0, "a", ""}},
       true},
      {"long s in Items",
       "{\"Item\xC5\xBF\":[{\"name\":\"a\",\"consumers\":0}]}",
       {{0, "a", ""}},
       true},
      {"escaped long s in Items",
       R"({"ITEM\u017f":[{"name":"a","consumers":0}]})",
       {{0, "a", ""}},
       true},
      {"long s in consumers", R"({"items":[{"con\u017fumer\u017f":5}]})", {{5, "", ""}}, true},
      {"dotless i does not match", R"({"\u0131tems":[{"name":"a"}]})", {}, true},
      {"dotted capital I does not match", R"({"\u0130tems":[{"name":"a"}]})", {}, true},
      // No count taken: the record is not kept.
      {"Kelvin sign is no s", R"({"items":[{"con\u212aumers":5}]})", {}, true},
      {"long s is no other letter",
       R"({"items":[{"n\u017fme":"a","consumers":0}]})",
       {{0, "", ""}},
       true},
      {"lone surrogate in a name",
       R"({"items":[{"n\udc00ame":"a","consumers":0}]})",
       {{0, "", ""}},
       true},
      {"NUL in a name", R"({"items":[{"name\u0000":"a","consumers":0}]})", {{0, "", ""}}, true},
      {"long escaped member name",
       R"({"items":[{"consumers":0,"name":"b","name\u0041)" + std::string(100, 'x') + R"(":"a"}]})",
       {{0, "b", ""}},
       true},
  });
}

TEST(ListingDecode, TextDecoding) {
  const auto named = [](const std::string& raw) {
    return R"({"items":[{"consumers":0,"name":")" + raw + "\"}]}";
  };
  const auto one = [](const std::string& name) { return std::vector<Record>{{0, name, ""}}; };
  checkTable({
      {"escapes", named(R"(\"\\\/\b\f\n\r\t)"), one("\"\\/\b\f\n\r\t"), true},
      {"e acute escaped", named(R"(caf\u00e9)"), one("caf\xC3\xA9"), true},
      {"e acute raw", named("caf\xC3\xA9"), one("caf\xC3\xA9"), true},
      {"NUL kept", named(R"(a\u0000b)"), one("a\0b"s), true},
      {"surrogate pair", named(R"(\ud83d\ude00)"), one("\xF0\x9F\x98\x80"), true},
      {"upper-case hex pair", named(R"(\uD83D\uDE00!)"), one("\xF0\x9F\x98\x80!"), true},
      {"lone high surrogate", named(R"(\ud800)"), one(kFffd), true},
      {"lone low surrogate", named(R"(\udc00x)"), one(kFffd + "x"), true},
      {"high then plain escape", named(R"(\ud800\u0041)"), one(kFffd + "A"), true},
      {"high then high then low", named(R"(\ud800\ud800\udc00)"), one(kFffd + "\xF0\x90\x80\x80"),
       true},
      {"low then high", named(R"(\udc00\ud800)"), one(kFffd + kFffd), true},
      {"escaped backslash before u", named(R"(\\ud800)"), one("\\ud800"), true},
      {"lone surrogate in a skipped member",
       R"({"x":"\ud800","items":[{"name":"a","node":"\udfff","consumers":0}]})",
       {{0, "a", kFffd}},
       true},
      {"lone surrogate beside a kind error",
       R"({"items":[{"name":"\ud800","node":1,"consumers":0}]})",
       {{0, kFffd, ""}},
       false},
      {"invalid byte",
       named("a\xFF"
             "b"),
       one("a" + kFffd + "b"), true},
      {"lone continuation byte", named("\x80"), one(kFffd), true},
      {"overlong NUL", named("\xC0\x80"), one(kFffd + kFffd), true},
      {"encoded surrogate", named("\xED\xA0\x80"), one(kFffd + kFffd + kFffd), true},
      {"beyond U+10FFFF", named("\xF4\x90\x80\x80"), one(kFffd + kFffd + kFffd + kFffd), true},
      {"largest code point", named("\xF4\x8F\xBF\xBF"), one("\xF4\x8F\xBF\xBF"), true},
      // Each byte that is not part of well-formed UTF-8 gives its own U+FFFD.
      {"cut three-byte sequence", named("a\xE2\x84z"), one("a" + kFffd + kFffd + "z"), true},
      {"cut four-byte sequence at the end", named("\xF0\x9F\x98"), one(kFffd + kFffd + kFffd),
       true},
      {"invalid byte before an escape", named("\xC3\\u00a9"), one(kFffd + "\xC2\xA9"), true},
  });
}

TEST(ListingDecode, LongTextsInParts) {
  // Texts with escapes reach the decoder in parts; a long one crosses parts
  // anywhere, also inside a multi-byte character or beside a faulty byte.
  std::string raw;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    raw += "\\u00e9\xC3\xA9\xE2\x82\xAC\xFF-";
    expected += "\xC3\xA9\xC3\xA9\xE2\x82\xAC" + kFffd + "-";
  }
  const std::string body =
      R"({"items":[{"consumers":0,"name":")" + raw + R"(","node":"\n)" + raw + "\"}]}";
  const Decoded d = decode(body);
  EXPECT_TRUE(d.success);
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.records[0].name, expected);
  EXPECT_EQ(d.records[0].node, "\n" + expected);

  // A long member name in parts is matched whole.
  const std::string longName = R"({"items":[{"consumers":0,"n\u0061me)" + std::string(5000, 'e') +
                               R"(":"x","\u006e)" + "\xC3\xA9" + R"(":"y","n\u0061me":"a"}]})";
  EXPECT_EQ(decode(longName).records, (std::vector<Record>{{0, "a", ""}}));
}

TEST(ListingDecode, RepeatedItemsArrays) {
  const std::string first =
      R"("items":[{"name":"a","node":"n1","consumers":1},{"name":"b","node":"n2","consumers":2},)"
      R"({"name":"c","consumers":3}])";
  checkTable({
      {"shorter array reuses the first positions",
       "{" + first + R"(,"items":[{"name":"x"}]})",
       {{1, "x", "n1"}},
       true},
      {"longer after shorter reuses positions beyond it",
       "{" + first +
           R"(,"items":[{"name":"x"}],"items":[{},{"node":"m"},{},{"name":"d","consumers":4}]})",
       {{1, "x", "n1"}, {2, "b", "m"}, {3, "c", ""}, {4, "d", ""}},
       true},
      {"a new position without a count is not kept",
       "{" + first + R"(,"items":[{},{},{},{"name":"d"}]})",
       {{1, "a", "n1"}, {2, "b", "n2"}, {3, "c", ""}},
       true},
      {"null empties the list",
       "{" + first + R"(,"items":null,"items":[{},{"node":"m","consumers":5}]})",
       {{5, "", "m"}},
       true},
      {"empty array empties the list",
       "{" + first + R"(,"ITEMS":[],"Items":[{},{"node":"m","consumers":5}]})",
       {{5, "", "m"}},
       true},
      // A record an earlier array did not keep (it had no count) is not
      // merged into: its position starts empty.
      {"only kept records are merged into",
       R"({"items":[{"name":"a","node":"n1"},{"name":"b","consumers":2}],)"
       R"("items":[{"consumers":1},{"node":"n2"}]})",
       {{1, "", ""}, {2, "b", "n2"}},
       true},
      {"kept records beyond a shorter array, after a position not kept",
       R"({"items":[{"consumers":1},{"name":"b"},{"consumers":3}],"items":[{}],)"
       R"("items":[{},{},{"name":"c"}]})",
       {{1, "", ""}, {3, "c", ""}},
       true},
      {"a count in a later array keeps a record",
       R"({"items":[{"name":"a"},{"name":"b"}],"items":[null,{"name":"c","consumers":3}]})",
       {{3, "c", ""}},
       true},
      {"null at the end", "{" + first + R"(,"items":null})", {}, true},
      {"kind error leaves the list as it was",
       "{" + first + R"(,"items":5})",
       {{1, "a", "n1"}, {2, "b", "n2"}, {3, "c", ""}},
       false},
      {"null elements keep stored records",
       "{" + first + R"(,"items":[null,5,null]})",
       {{1, "a", "n1"}, {2, "b", "n2"}, {3, "c", ""}},
       false},
  });
}

TEST(ListingDecode, RecordedPage) {
  const Decoded d = decode(tavrin::testing_support::fixture("queues-page.json"));
  EXPECT_TRUE(d.success);
  EXPECT_EQ(d.records, (std::vector<Record>{
                           {0, "CONFUPPER", "rabbit@localhost"},
                           {1, "conf with space", "rabbit@localhost"},
                           {0, "conf\"quote", "rabbit@localhost"},
                           {2, "ecallmgr_fs_conferences_shared", "rabbit@localhost"},
                           {0, "xconfx_\xC3\xA9", "rabbit@localhost"},
                       }));
}

std::string bodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TEST(ListingDecode, RecordedRefusals) {
  const std::string refused = bodyOf(tavrin::testing_support::fixture("queues-401.txt"));
  ASSERT_EQ(refused, R"({"error":"not_authorized","reason":"Login failed"})");
  const Decoded described = decode(refused);
  EXPECT_TRUE(described.success);
  EXPECT_TRUE(described.records.empty());

  const std::string noBody = bodyOf(tavrin::testing_support::fixture("queues-401-noauth.txt"));
  ASSERT_EQ(noBody, "");
  const Decoded empty = decode(noBody);
  EXPECT_FALSE(empty.success);
  EXPECT_TRUE(empty.records.empty());
}

// A listing beside an unknown member whose arrays nest `depth` levels deep
// in all, the page object counted.
std::string nested(std::size_t depth) {
  const std::size_t arrays = depth - 1;
  return R"({"items":[{"name":"a","consumers":0}],"x":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}";
}

TEST(ListingDecode, NestingLimitOnConnectionSizedStack) {
  // The parser recurses once per level; a connection's thread has the
  // default thread stack.
  Decoded deepest;
  Decoded tooDeep;
  std::thread worker([&] {
    deepest = decode(nested(10000));
    tooDeep = decode(nested(10001));
  });
  worker.join();
  EXPECT_TRUE(deepest.success);
  EXPECT_EQ(deepest.records, (std::vector<Record>{{0, "a", ""}}));
  EXPECT_FALSE(tooDeep.success);
  EXPECT_TRUE(tooDeep.records.empty());
}

TEST(ListingDecode, NestingLimitCountsRecordLevels) {
  // Three levels are the page, the list and the record.
  const std::string deepInRecord = R"({"items":[{"consumers":0,"name":"a","x":)" +
                                   std::string(9997, '[') + std::string(9997, ']') + "}]}";
  const std::string tooDeepInRecord = R"({"items":[{"consumers":0,"name":"a","x":)" +
                                      std::string(9998, '[') + std::string(9998, ']') + "}]}";
  Decoded deep;
  Decoded tooDeep;
  std::thread worker([&] {
    deep = decode(deepInRecord);
    tooDeep = decode(tooDeepInRecord);
  });
  worker.join();
  EXPECT_TRUE(deep.success);
  EXPECT_EQ(deep.records, (std::vector<Record>{{0, "a", ""}}));
  EXPECT_FALSE(tooDeep.success);
  EXPECT_TRUE(tooDeep.records.empty());
}

}  // namespace

// The parser takes a body kDecodeSlice bytes at a time: a body decodes the
// same wherever a slice ends, inside a member name, a text, an escape or a
// number, and what follows the value is judged across slices as within one.
TEST(ListingDecode, ABodyDecodesTheSameWhereverASliceEnds) {
  const std::string head = R"({"pad":")";
  const std::string tail =
      R"(","items":[{"name":"queue\u00e9","node":"n","consumers":-12345}],"page":7} )";
  for (std::size_t at = 0; at <= tail.size(); ++at) {
    SCOPED_TRACE("the second slice starts at byte " + std::to_string(at) + " of the tail");
    const std::string body = head + std::string(kDecodeSlice - head.size() - at, 'p') + tail;
    const Decoded d = decode(body);
    EXPECT_TRUE(d.success);
    EXPECT_EQ(d.records, (std::vector<Record>{{-12345, "queue\xc3\xa9", "n"}}));
  }

  // A listing of one record, padded to `size` bytes.
  const auto listingOf = [](std::size_t size) {
    const std::string start = R"({"items":[{"name":"a","consumers":1}],"pad":")";
    return start + std::string(size - start.size() - 2, 'p') + "\"}";
  };
  const std::vector<Record> one{{1, "a", ""}};
  std::string surrogate = R"({"pad":")" + std::string(kDecodeSlice, 'p') +
                          R"(","items":[{"name":"a\ud800","consumers":1}]})";
  const std::vector<Case> cases = {
      {"two slices whole", listingOf(2 * kDecodeSlice), one, true},
      {"a value ending with its slice, whitespace after",
       listingOf(kDecodeSlice) + std::string(kDecodeSlice, ' '), one, true},
      {"a value ending with its slice, stray text after", listingOf(kDecodeSlice) + "x", {}, false},
      {"stray text after whitespace across slices",
       listingOf(kDecodeSlice - 10) + std::string(20, ' ') + "x",
       {},
       false},
      {"a value cut at the end of its second slice",
       listingOf(2 * kDecodeSlice + 1).substr(0, 2 * kDecodeSlice),
       {},
       false},
      {"a lone surrogate in a later slice", surrogate, {{1, "a\xef\xbf\xbd", ""}}, true},
  };
  checkTable(cases);
}

// With the scrape's deadline the clock is looked at between slices: once it
// has passed, the decode stops there, with nothing filled, whatever the
// rest of the body holds.
TEST(ListingDecode, APassedDeadlineStopsTheDecodeOfALargeBody) {
  std::string records = R"({"items":[)";
  std::size_t count = 0;
  for (; records.size() < 3 * kDecodeSlice; ++count) {
    if (count) records += ',';
    records += R"({"name":"q)" + std::to_string(count) + R"(","node":"n","consumers":1})";
  }
  records += "]}";
  const std::string notJson = records.substr(0, 2 * kDecodeSlice) + "<html>";
  const std::string surrogate =
      records.substr(0, records.size() - 2) + R"(,{"name":"\udc00","consumers":1}]})";
  const std::string small = R"({"items":[{"name":"a","consumers":1}]})";
  const auto now = ScrapeDeadline::Clock::now();
  const ScrapeDeadline passed{now - 2s, now - 1s, "1"};
  const ScrapeDeadline ahead{now, now + 1h, "3600"};
  const struct {
    const char* what;
    const std::string& body;
    const ScrapeDeadline* deadline;
    DecodeResult result;
    std::size_t kept;
  } cases[] = {
      {"records, in time", records, &ahead, DecodeResult::Success, count},
      {"records, too late", records, &passed, DecodeResult::DeadlinePassed, 0},
      {"records, no deadline", records, nullptr, DecodeResult::Success, count},
      {"not JSON after the first slice, too late", notJson, &passed, DecodeResult::DeadlinePassed,
       0},
      {"a lone surrogate read again, in time", surrogate, &ahead, DecodeResult::Success, count + 1},
      {"a lone surrogate, too late", surrogate, &passed, DecodeResult::DeadlinePassed, 0},
      // The clock is looked at between slices only: one slice is read whole.
      {"one slice, too late", small, &passed, DecodeResult::Success, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response response;
    EXPECT_EQ(decodeListingResult(c.body, response, {}, c.deadline), c.result);
    EXPECT_EQ(response.Items.size(), c.kept);
    if (c.result == DecodeResult::DeadlinePassed) {
      EXPECT_EQ(response.Listed, 0u);
      EXPECT_FALSE(response.IsListing);
    }
  }
}

TEST(ListingDecode, ResultTellsSyntaxFromKindErrors) {
  struct {
    std::string body;
    DecodeResult result;
    std::size_t records;
  } cases[] = {
      {R"({"items":[{"name":"a","consumers":0}]})", DecodeResult::Success, 1},
      {R"({"error":"not_authorized","reason":"Login failed"})", DecodeResult::Success, 0},
      {R"({"items":[{"name":"a","consumers":"2"},{"consumers":1}]})", DecodeResult::KindError, 1},
      {"[]", DecodeResult::KindError, 0},
      {"<html>Bad Gateway</html>", DecodeResult::SyntaxError, 0},
      {"", DecodeResult::SyntaxError, 0},
      {R"({"items":[{"name":"a"}]} x)", DecodeResult::SyntaxError, 0},
  };
  for (const auto& c : cases) {
    Response response;
    EXPECT_EQ(decodeListingResult(c.body, response), c.result) << c.body;
    EXPECT_EQ(response.Items.size(), c.records) << c.body;
  }
}

// The page count and the virtual host serve the paging of the listing only:
// each is read when it has its own kind, and any other value of theirs is
// skipped without a kind error, so that no body decodes otherwise than it
// did before they were read.
TEST(ListingDecode, PageCountAndVirtualHost) {
  const auto page = [](const std::string& pageCount) {
    return R"({"items":[{"name":"a","consumers":1}],"page_count":)" + pageCount + "}";
  };
  const auto record = [](const std::string& vhost) {
    return R"({"items":[{"name":"a","vhost":)" + vhost + R"(,"consumers":1}]})";
  };
  struct {
    const char* what;
    std::string body;
    std::int64_t pageCount;
    std::vector<std::string> vhosts;  // of the records, in order
    DecodeResult result;
  } cases[] = {
      {"recorded page",
       tavrin::testing_support::fixture("queues-page.json"),
       1,
       {"/", "/", "/", "/", "/"},
       DecodeResult::Success},
      {"no page count",
       R"({"items":[{"name":"a","consumers":1}]})",
       0,
       {""},
       DecodeResult::Success},
      {"3", page("3"), 3, {""}, DecodeResult::Success},
      {"0", page("0"), 0, {""}, DecodeResult::Success},
      {"-1", page("-1"), -1, {""}, DecodeResult::Success},
      {"above the signed range",
       page("18446744073709551615"),
       INT64_MAX,
       {""},
       DecodeResult::Success},
      {"a text", page(R"("3")"), 0, {""}, DecodeResult::Success},
      {"a fraction", page("2.5"), 0, {""}, DecodeResult::Success},
      {"an exponent", page("3e0"), 0, {""}, DecodeResult::Success},
      {"true", page("true"), 0, {""}, DecodeResult::Success},
      {"null", page("null"), 0, {""}, DecodeResult::Success},
      {"an object", page(R"({"n":[1,{"x":2}]})"), 0, {""}, DecodeResult::Success},
      {"an array", page("[3]"), 0, {""}, DecodeResult::Success},
      {"letter case", R"({"PAGE_COUNT":4,"items":[]})", 4, {}, DecodeResult::Success},
      {"stored in the order of the input, also under a folded name",
       R"({"page_count":5,"Page_Count":4})",
       4,
       {},
       DecodeResult::Success},
      {"a later integer replaces, a later other kind leaves",
       R"({"page_count":2,"page_count":6,"page_count":"x","page_count":null})",
       6,
       {},
       DecodeResult::Success},
      {"only at the top level",
       R"({"items":[{"page_count":9,"name":"a","consumers":1}],"x":{"page_count":8}})",
       0,
       {""},
       DecodeResult::Success},
      {"a kind error elsewhere stays one, the page count is still read",
       R"({"items":[{"name":"a","consumers":"2"},{"consumers":1}],"page_count":3})",
       3,
       {""},
       DecodeResult::KindError},
      {"the page is an array", R"([{"page_count":3}])", 0, {}, DecodeResult::KindError},
      {"a syntax error reads nothing",
       R"({"page_count":3,"items":[]} x)",
       0,
       {},
       DecodeResult::SyntaxError},
      {"vhost", record(R"("/")"), 0, {"/"}, DecodeResult::Success},
      {"vhost escaped, letter case",
       R"({"items":[{"VHost":"a\/b\u00e9","consumers":1}]})",
       0,
       {"a/b\xC3\xA9"},
       DecodeResult::Success},
      {"vhost a number", record("1"), 0, {""}, DecodeResult::Success},
      {"vhost a fraction", record("1.5"), 0, {""}, DecodeResult::Success},
      {"vhost false", record("false"), 0, {""}, DecodeResult::Success},
      {"vhost null", record("null"), 0, {""}, DecodeResult::Success},
      {"vhost an object", record(R"({"name":"b"})"), 0, {""}, DecodeResult::Success},
      {"vhost an array", record(R"(["/"])"), 0, {""}, DecodeResult::Success},
      {"vhost at the top level",
       R"({"vhost":"/","items":[{"name":"a","consumers":1}]})",
       0,
       {""},
       DecodeResult::Success},
      {"a later record keeps the vhost of its position in an earlier array",
       R"({"items":[{"vhost":"v1","consumers":1},{"vhost":"v2"}],"items":[{"name":"a"}]})",
       0,
       {"v1"},
       DecodeResult::Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response response;
    EXPECT_EQ(decodeListingResult(c.body, response), c.result);
    EXPECT_EQ(response.PageCount, c.pageCount);
    std::vector<std::string> vhosts;
    for (const QueueItem& item : response.Items) vhosts.push_back(item.Vhost);
    EXPECT_EQ(vhosts, c.vhosts);
    // A skipped value of either is skipped whole: the members after it are
    // read as before.
    if (c.body.rfind(R"({"items":[{"name":"a",)", 0) == 0 &&
        c.body.find(R"("consumers":1}])") != std::string::npos) {
      ASSERT_EQ(response.Items.size(), 1u);
      EXPECT_EQ(response.Items[0].Consumers, 1);
    }
  }
}

TEST(ListingDecode, PageNumber) {
  const auto page = [](const std::string& number) {
    return R"({"page":)" + number + R"(,"items":[{"name":"a","consumers":1}]})";
  };
  struct {
    const char* what;
    std::string body;
    std::optional<std::int64_t> page;
    DecodeResult result;
  } cases[] = {
      {"recorded page", tavrin::testing_support::fixture("queues-page.json"), 1,
       DecodeResult::Success},
      {"none", R"({"items":[],"page_count":3})", std::nullopt, DecodeResult::Success},
      {"2", page("2"), 2, DecodeResult::Success},
      {"0", page("0"), 0, DecodeResult::Success},
      {"-0", page("-0"), 0, DecodeResult::Success},
      {"-1", page("-1"), -1, DecodeResult::Success},
      {"above the signed range", page("18446744073709551615"), INT64_MAX, DecodeResult::Success},
      {"a text", page(R"("2")"), std::nullopt, DecodeResult::Success},
      {"a fraction", page("1.0"), std::nullopt, DecodeResult::Success},
      {"an exponent", page("1e0"), std::nullopt, DecodeResult::Success},
      {"beyond every integer", page("18446744073709551616"), std::nullopt, DecodeResult::Success},
      {"false", page("false"), std::nullopt, DecodeResult::Success},
      {"null", page("null"), std::nullopt, DecodeResult::Success},
      {"an object", page(R"({"page":2})"), std::nullopt, DecodeResult::Success},
      {"an array", page("[2]"), std::nullopt, DecodeResult::Success},
      {"letter case", R"({"PAGE":4,"items":[]})", 4, DecodeResult::Success},
      {"beside the page count", R"({"page_count":7,"page":5,"page_size":100})", 5,
       DecodeResult::Success},
      {"a later integer replaces, a later other kind leaves",
       R"({"page":2,"Page":6,"page":"x","page":null})", 6, DecodeResult::Success},
      {"only at the top level", R"({"items":[{"page":9,"name":"a","consumers":1}],"x":{"page":8}})",
       std::nullopt, DecodeResult::Success},
      {"a kind error elsewhere stays one, the page is still read",
       R"({"items":[{"name":"a","consumers":"2"}],"page":3})", 3, DecodeResult::KindError},
      {"the page is an array", R"([{"page":3}])", std::nullopt, DecodeResult::KindError},
      {"a syntax error reads nothing", R"({"page":3,"items":[]} x)", std::nullopt,
       DecodeResult::SyntaxError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response response;
    EXPECT_EQ(decodeListingResult(c.body, response), c.result);
    EXPECT_EQ(response.Page, c.page);
    // A page skipped for its kind is skipped whole: the members after it are
    // read as before.
    if (c.body.rfind(R"({"page":)", 0) == 0 &&
        c.body.ends_with(R"(,"items":[{"name":"a","consumers":1}]})")) {
      ASSERT_EQ(response.Items.size(), 1u);
      EXPECT_EQ(response.Items[0].Consumers, 1);
    }
  }
}

namespace {

// A listing read for counts taken elsewhere: every record kept, without a
// count; its node is its "node" text, or its "leader" text when it names no
// node (a quorum queue listed without statistics); neither, or a null
// leader (a quorum queue without a quorum): the node is unknown.
struct Listed {
  std::string vhost;
  std::string name;
  std::string node;  // "?" when unknown
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& r) {
  return out << "{\"" << r.vhost << "\", \"" << r.name << "\", \"" << r.node << "\"}";
}

struct ListedOutcome {
  DecodeResult result;
  bool listing;
  std::size_t listed;
  std::vector<Listed> records;
};

ListedOutcome decodeWithout(std::string_view body, const DecodeOptions& options) {
  Response response;
  ListedOutcome out;
  out.result = decodeListingResult(body, response, options);
  out.listing = response.IsListing;
  out.listed = response.Listed;
  for (const QueueItem& item : response.Items) {
    EXPECT_EQ(item.Consumers, 0) << item.Name;
    out.records.push_back(
        {item.Vhost, item.Name, item.NodeFrom == QueueItem::From::None ? "?" : item.Node});
  }
  return out;
}

TEST(ListingDecode, WithoutCountsEveryRecordWithItsNodeOrLeader) {
  DecodeOptions paged;
  paged.withoutCounts = true;
  const struct {
    const char* what;
    std::string items;  // the items array's elements
    std::vector<Listed> records;
    DecodeResult result = DecodeResult::Success;
  } cases[] = {
      {"node",
       R"({"name":"a","node":"n1","vhost":"/"},{"name":"b","vhost":"v","node":"n2"})",
       {{"/", "a", "n1"}, {"v", "b", "n2"}}},
      {"leader when there is no node",
       R"({"name":"q","vhost":"/","leader":"n2"},{"leader":"n3","name":"r"})",
       {{"/", "q", "n2"}, {"", "r", "n3"}}},
      {"node over leader, in either order",
       R"({"name":"a","node":"n1","leader":"l"},{"name":"b","leader":"l","node":"n2"})",
       {{"", "a", "n1"}, {"", "b", "n2"}}},
      {"neither, or a null leader, or a null node: unknown",
       R"({"name":"a"},{"name":"b","leader":null},{"name":"c","node":null},)"
       R"({"name":"d","node":null,"leader":"l"},{"name":"e","node":"","leader":"l"})",
       {{"", "a", "?"}, {"", "b", "?"}, {"", "c", "?"}, {"", "d", "l"}, {"", "e", ""}}},
      {"counts are not read, whatever their kind",
       R"({"name":"a","node":"n","consumers":3},{"name":"b","node":"n","consumers":"x"},)"
       R"({"name":"c","node":"n","consumers":null})",
       {{"", "a", "n"}, {"", "b", "n"}, {"", "c", "n"}}},
      {"member names folded as the others",
       R"({"NAME":"a","Leader":"l1"},{"name":"b","LEADER":"l2","leader":"l3"})",
       {{"", "a", "l1"}, {"", "b", "l3"}}},
      {"a leader of the wrong kind",
       R"({"name":"a","leader":5},{"name":"b","leader":["n"],"node":"n"})",
       {{"", "a", "?"}, {"", "b", "n"}},
       DecodeResult::KindError},
      {"elements that are no records are still listed",
       R"(null,5,{"name":"a","node":"n"})",
       {{"", "", "?"}, {"", "", "?"}, {"", "a", "n"}},
       DecodeResult::KindError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ListedOutcome out = decodeWithout(R"({"page":1,"items":[)" + c.items + "]}", paged);
    EXPECT_EQ(out.result, c.result);
    EXPECT_TRUE(out.listing);
    EXPECT_EQ(out.records, c.records);
  }
  // Without the option a leader is no node, and a record without a count is
  // not kept.
  Response response;
  EXPECT_EQ(decodeListingResult(
                R"({"items":[{"name":"a","leader":"l","consumers":1},{"name":"b","leader":"l"}]})",
                response),
            DecodeResult::Success);
  ASSERT_EQ(response.Items.size(), 1u);
  EXPECT_EQ(response.Items[0].Node, "");
  EXPECT_EQ(response.Items[0].NodeFrom, QueueItem::From::None);
}

// The unpaged listing: the top level is the array of records; an object
// there (the paged listing's shape included) is no listing. With a filter,
// only the records whose name it keeps are held, in the listing's order;
// every record is still counted as listed.
TEST(ListingDecode, TheUnpagedListingIsABareArrayFilteredWhileRead) {
  const std::optional<NameFilter> conf = NameFilter::fromQuery("name=CONF");
  ASSERT_TRUE(conf);
  DecodeOptions unpaged;
  unpaged.bareArray = true;
  unpaged.withoutCounts = true;
  DecodeOptions filtered = unpaged;
  filtered.filter = &*conf;
  const std::string three =
      R"([{"name":"conf_a","node":"n1","vhost":"/"},{"name":"other","node":"n1","vhost":"/"},)"
      R"({"name":"xConfx","leader":"n2","vhost":"v"}])";
  const struct {
    const char* what;
    std::string body;
    const DecodeOptions& options;
    ListedOutcome expected;
  } cases[] = {
      {"every record",
       three,
       unpaged,
       {DecodeResult::Success,
        true,
        3,
        {{"/", "conf_a", "n1"}, {"/", "other", "n1"}, {"v", "xConfx", "n2"}}}},
      {"the filter's records",
       three,
       filtered,
       {DecodeResult::Success, true, 3, {{"/", "conf_a", "n1"}, {"v", "xConfx", "n2"}}}},
      {"a name in parts and escaped",
       R"([{"name":"\u0063onf\"q","node":"n"},{"node":"n","name":"co\/nf"}])",
       filtered,
       {DecodeResult::Success, true, 2, {{"", "conf\"q", "n"}}}},
      {"an empty array", "[]", filtered, {DecodeResult::Success, true, 0, {}}},
      {"nothing matches",
       R"([{"name":"a"},{"name":"b"}])",
       filtered,
       {DecodeResult::Success, true, 2, {}}},
      {"the paged object is no listing here",
       R"({"items":[{"name":"conf"}],"page":1})",
       filtered,
       {DecodeResult::KindError, false, 0, {}}},
      {"an error object",
       R"({"error":"bad_request"})",
       filtered,
       {DecodeResult::KindError, false, 0, {}}},
      {"null", "null", filtered, {DecodeResult::Success, false, 0, {}}},
      {"a number", "5", filtered, {DecodeResult::KindError, false, 0, {}}},
      {"an element of the wrong kind",
       R"([{"name":"conf"},"conf",{"name":"CONF2"}])",
       filtered,
       {DecodeResult::KindError, true, 3, {{"", "conf", "?"}, {"", "CONF2", "?"}}}},
      {"a syntax error keeps nothing",
       R"([{"name":"conf"},)",
       filtered,
       {DecodeResult::SyntaxError, false, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ListedOutcome out = decodeWithout(c.body, c.options);
    EXPECT_EQ(out.result, c.expected.result);
    EXPECT_EQ(out.listing, c.expected.listing);
    EXPECT_EQ(out.listed, c.expected.listed);
    EXPECT_EQ(out.records, c.expected.records);
  }
}

}  // namespace
