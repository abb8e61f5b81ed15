// The whole listing of one scrape, read page after page from a scripted
// management API: when the first answer shows more pages, the re-read in
// pages of 500, records on two pages, a page that fails, the cap, the
// deadline.

#include "scrape/listing/listing_walk.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "diag/diagnostic_log.hpp"
#include "diag/standard_streams.hpp"
#include "scrape/transport/management_transport.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
using tavrin::testing_support::CapturedLog;
using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::PeerRequest;
using tavrin::testing_support::ScriptedPeer;

struct Queue {
  std::string name;
  std::string vhost = "/";
};

// A listing page as the broker writes it; `pageCount` is the JSON text of
// its page_count member, or empty for none.
std::string page(const std::vector<Queue>& queues, const std::string& pageCount) {
  std::string body = R"({"filtered_count":9,"items":[)";
  for (std::size_t i = 0; i < queues.size(); ++i) {
    if (i) body += ",";
    body += R"({"consumers":1,"name":")" + queues[i].name + R"(","node":"n","vhost":")" +
            queues[i].vhost + R"("})";
  }
  body += "]";
  if (!pageCount.empty()) body += R"(,"page_count":)" + pageCount;
  return body + "}";
}

std::vector<Queue> named(const std::string& prefix, int count) {
  std::vector<Queue> queues;
  for (int i = 0; i < count; ++i) queues.push_back({prefix + std::to_string(i)});
  return queues;
}

// The value of `key` in the request's query; empty when absent.
std::string queryValue(const PeerRequest& request, const std::string& key) {
  const std::size_t query = request.target.find('?');
  if (query == std::string::npos) return {};
  std::string q = "&";
  q += std::string_view(request.target).substr(query + 1);
  const std::size_t at = q.find("&" + key + "=");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size() + 2;
  return q.substr(begin, q.find('&', begin) - begin);
}

// Answers the first request (no page size) with `first`, and page N of the
// re-read with `pages[N - 1]`.
tavrin::testing_support::PeerScript listing(PeerAnswer first, std::vector<PeerAnswer> pages) {
  return [first = std::move(first), pages = std::move(pages)](const PeerRequest& request) {
    if (queryValue(request, "page_size").empty()) return first;
    const std::size_t n = std::stoul(queryValue(request, "page"));
    if (queryValue(request, "page_size") != "500" || n == 0 || n > pages.size()) {
      PeerAnswer refused = PeerAnswer::ok(R"({"error":"page_out_of_range"})");
      refused.status = 400;
      return refused;
    }
    return pages[n - 1];
  };
}

std::vector<std::string> names(const std::vector<QueueItem>& items) {
  std::vector<std::string> out;
  for (const QueueItem& item : items) out.push_back(item.Vhost + " " + item.Name);
  return out;
}

std::vector<std::string> targets(const ScriptedPeer& peer) {
  std::vector<std::string> out;
  for (const PeerRequest& request : peer.requests()) out.push_back(request.target);
  return out;
}

class ListingWalk : public ::testing::Test {
 protected:
  // Reads the listing at `url` for the filter "q", user "u", password "pw";
  // what went to standard output lands in `out_`.
  std::optional<std::vector<QueueItem>> walk(const std::string& url,
                                             const ScrapeDeadline* deadline = nullptr) {
    ::testing::internal::CaptureStdout();
    auto items = readListing(transport_, diagnostics_, {url, "q", "u", "pw"}, deadline);
    standardOutput().drain();  // its writer writes a moment later
    out_ = ::testing::internal::GetCapturedStdout();
    return items;
  }

  // Starts a fresh capture of what the walks tell.
  void captureAnew() {
    log_ = std::make_shared<CapturedLog>();
    diagnostics_.setLogDestination(log_);
  }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  DiagnosticLog diagnostics_{log_};
  ManagementTransport transport_{diagnostics_};
  std::string out_;
};

TEST_F(ListingWalk, OneRequestUnlessTheFirstAnswerShowsMorePages) {
  const std::vector<Queue> hundred = named("q", 100);
  struct {
    const char* pageCount;
    std::vector<Queue> queues;
  } cases[] = {
      {"", {{"a"}}},    {"1", hundred},    {"0", {}},         {"-1", {{"a"}}},  {"\"3\"", {{"a"}}},
      {"2.5", {{"a"}}}, {"null", {{"a"}}}, {"true", {{"a"}}}, {"[3]", {{"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pageCount);
    ScriptedPeer peer(listing(PeerAnswer::ok(page(c.queues, c.pageCount)), {}));
    const auto items = walk(peer.url());
    ASSERT_TRUE(items);
    std::vector<std::string> expected;
    for (const Queue& q : c.queues) expected.push_back("/ " + q.name);
    EXPECT_EQ(names(*items), expected);
    EXPECT_EQ(targets(peer), std::vector<std::string>{"/api/queues?page=1&name=q"});
    EXPECT_EQ(log_->text(), "");
    EXPECT_EQ(out_, "");
  }
}

TEST_F(ListingWalk, MorePagesAreReadAgainInPagesOf500OverOneConnection) {
  // The first answer's records are not used; the page count of the re-read's
  // first page decides how many pages are read.
  ScriptedPeer peer(
      listing(PeerAnswer::ok(page(named("first", 100), "3")),
              {PeerAnswer::ok(page({{"a"}, {"b"}}, "2")), PeerAnswer::ok(page({{"c"}}, "3")),
               PeerAnswer::ok(page({{"never"}}, "3"))}));
  const auto items = walk(peer.url());
  ASSERT_TRUE(items);
  EXPECT_EQ(names(*items), (std::vector<std::string>{"/ a", "/ b", "/ c"}));
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/api/queues?page=1&name=q",
                                                     "/api/queues?page=1&page_size=500&name=q",
                                                     "/api/queues?page=2&page_size=500&name=q"}));
  for (const PeerRequest& request : peer.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Basic dTpwdw==");  // u:pw
  }
  EXPECT_EQ(peer.connectionCount(), 1);
  EXPECT_EQ(log_->text(), "");
  EXPECT_EQ(out_, "");
}

TEST_F(ListingWalk, AQueueOnTwoPagesGivesOneRecord) {
  // The listing shifted between the requests: b is on pages 1 and 2, c on
  // pages 2 and 3. The same name in another virtual host is another queue,
  // and a record twice on one page stays twice.
  ScriptedPeer peer(listing(PeerAnswer::ok(page({}, "3")),
                            {PeerAnswer::ok(page({{"a"}, {"b"}, {"b"}}, "3")),
                             PeerAnswer::ok(page({{"b"}, {"b", "other"}, {"c"}}, "3")),
                             PeerAnswer::ok(page({{"c"}, {"d"}, {"a", "other"}}, "3"))}));
  const auto items = walk(peer.url());
  ASSERT_TRUE(items);
  EXPECT_EQ(names(*items),
            (std::vector<std::string>{"/ a", "/ b", "/ b", "other b", "/ c", "/ d", "other a"}));
  EXPECT_EQ(out_, "");
}

TEST_F(ListingWalk, AFailedLaterPageFailsTheWholeScrape) {
  PeerAnswer unavailable = PeerAnswer::ok("{}");
  unavailable.status = 503;
  PeerAnswer cut = PeerAnswer::ok(page({{"b"}}, "3"));
  cut.cutAfter = 10;
  PeerAnswer gone;
  gone.noAnswer = true;
  struct {
    const char* what;
    PeerAnswer answer;
    std::string cause;  // of the one diagnostic line; empty: none
    std::string out;
  } cases[] = {
      {"a status outside 200-299", unavailable, "management API answered status 503", ""},
      {"a body cut short", cut, "", ""},
      {"no answer", gone, "", ""},
      {"a body that is not JSON", PeerAnswer::ok("<html>busy</html>"), "the answer is not JSON",
       "Can not unmarshal JSON\n"},
      {"an empty object", PeerAnswer::ok("{}"),
       "the answer is not a queue listing (no \"items\" array)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captureAnew();
    ScriptedPeer peer(listing(
        PeerAnswer::ok(page({}, "3")),
        {PeerAnswer::ok(page({{"a"}}, "3")), c.answer, PeerAnswer::ok(page({{"c"}}, "3"))}));
    // The line shows the address with its password masked.
    const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(peer.port());
    EXPECT_FALSE(walk(url));
    EXPECT_EQ(out_, c.out);
    for (const std::string& target : targets(peer)) {
      EXPECT_EQ(target.find("page=3"), std::string::npos) << "no page after the failed one";
    }
    const std::vector<std::string> lines = log_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string named = "Get \"http://u:***@127.0.0.1:" + std::to_string(peer.port()) +
                              "/api/queues?page=2&page_size=500&name=q\": " + c.cause;
    EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("pw"), std::string::npos) << lines[0];
  }
}

TEST_F(ListingWalk, AnUnexpectedStatusNamesTheAddressThatGaveIt) {
  // The status came after a redirect: the line names the address redirected
  // to, its password masked.
  struct {
    const char* what;
    std::string location;  // "PORT" stands for the peer's port
    std::string named;
  } cases[] = {
      {"a path", "/elsewhere", "http://u:***@127.0.0.1:PORT/elsewhere"},
      {"a whole address", "http://v:s3cret@127.0.0.1:PORT/other?x=1",
       "http://v:***@127.0.0.1:PORT/other?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captureAnew();
    const ScriptedPeer* self = nullptr;
    auto withPort = [&self](std::string text) {
      const std::size_t at = text.find("PORT");
      return at == std::string::npos ? text : text.replace(at, 4, std::to_string(self->port()));
    };
    ScriptedPeer peer([&](const PeerRequest& request) {
      if (request.target.rfind("/api/", 0) == 0) {
        return PeerAnswer::redirect(302, withPort(c.location));
      }
      PeerAnswer refused = PeerAnswer::ok(R"({"error":"not_authorized"})");
      refused.status = 401;
      return refused;
    });
    self = &peer;
    EXPECT_FALSE(walk("http://u:pw@127.0.0.1:" + std::to_string(peer.port())));
    const std::vector<std::string> lines = log_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string named =
        "Get \"" + withPort(c.named) + "\": management API answered status 401\n";
    EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("pw"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
    EXPECT_EQ(out_, "");
  }
}

TEST_F(ListingWalk, AKindErrorOnOnePageOfSeveralKeepsItsOtherRecords) {
  // One decode-failure line for the page with the fault; the first answer's
  // own fault is not reported, its records being read again. The record
  // whose count is of the wrong kind gives no record: its count is unknown.
  ScriptedPeer peer(listing(
      PeerAnswer::ok(R"({"items":[{"name":"z","consumers":"bad"}],"page_count":2})"),
      {PeerAnswer::ok(page({{"a"}}, "2")),
       PeerAnswer::ok(R"({"items":[{"name":"b","consumers":"x"},{"name":"c","consumers":2}]})")}));
  const auto items = walk(peer.url());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Name, "a");
  EXPECT_EQ((*items)[1].Name, "c");
  EXPECT_EQ((*items)[1].Consumers, 2);
  EXPECT_EQ(out_, "Can not unmarshal JSON\n");
  EXPECT_EQ(log_->text(), "");
}

// A record the broker lists without its consumer count (statistics not
// there yet for a fresh queue) gives no record; the others are served, and
// nothing is logged.
TEST_F(ListingWalk, RecordsWithoutCountsAreLeftOutAndTheOthersKept) {
  const std::string mixed =
      R"({"items":[{"name":"a","node":"n","consumers":2},{"name":"fresh","node":"n"},)"
      R"({"name":"b","node":"n","consumers":null},{"name":"c","node":"n","consumers":0}]})";
  struct {
    const char* what;
    PeerAnswer first;
    std::vector<PeerAnswer> pages;
    std::vector<std::string> names;
  } cases[] = {
      {"one page", PeerAnswer::ok(mixed), {}, {" a", " c"}},
      // The fresh queue is listed without its count on page 1 and with it on
      // page 2 (the listing shifted): its one record is the counted one.
      {"several pages",
       PeerAnswer::ok(page({}, "2")),
       {PeerAnswer::ok(R"({"page_count":2,"items":[{"name":"fresh","vhost":"/"},)"
                       R"({"name":"a","vhost":"/","consumers":1}]})"),
        PeerAnswer::ok(R"({"page_count":2,"items":[{"name":"fresh","vhost":"/","consumers":3},)"
                       R"({"name":"b","vhost":"/"}]})")},
       {"/ a", "/ fresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captureAnew();
    ScriptedPeer peer(listing(c.first, c.pages));
    const auto items = walk(peer.url());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), c.names);
    EXPECT_EQ(log_->text(), "");
    EXPECT_EQ(out_, "");
  }
}

// Records listed, and not one with a count over the whole listing: what a
// broker with its management statistics switched off answers. The scrape
// fails with one line naming the listing's first page as read.
TEST_F(ListingWalk, NotOneCountInTheWholeListingFailsTheScrape) {
  const std::string stats =
      "; are the management plugin's statistics switched off "
      "(management_agent.disable_metrics_collector; try RMQ_PROMETHEUS_URL=auto, which takes "
      "the counts from each node's Prometheus plugin), "
      "or were the queues declared a moment ago?\n";
  struct {
    const char* what;
    PeerAnswer first;
    std::vector<PeerAnswer> pages;
    std::string target;
    std::string cause;
    std::string out;
  } cases[] = {
      {"one page",
       PeerAnswer::ok(R"({"items":[{"name":"a","node":"n"},{"name":"b","node":"n"}]})"),
       {},
       "/api/queues?page=1&name=q",
       "none of the 2 queues listed has a consumer count",
       ""},
      {"one record",
       PeerAnswer::ok(R"({"items":[{"name":"a","consumers":null}]})"),
       {},
       "/api/queues?page=1&name=q",
       "the 1 queue listed has no consumer count",
       ""},
      {"counts of the wrong kind",
       PeerAnswer::ok(R"({"items":[{"name":"a","consumers":"1"},{"name":"b","consumers":1.5}]})"),
       {},
       "/api/queues?page=1&name=q",
       "none of the 2 queues listed has a consumer count",
       "Can not unmarshal JSON\n"},
      {"two pages",
       PeerAnswer::ok(page({}, "2")),
       {PeerAnswer::ok(R"({"page_count":2,"items":[{"name":"a"},{"name":"b"}]})"),
        PeerAnswer::ok(R"({"page_count":2,"items":[{"name":"c"}]})")},
       "/api/queues?page=1&page_size=500&name=q",
       "none of the 3 queues listed has a consumer count",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captureAnew();
    ScriptedPeer peer(listing(c.first, c.pages));
    const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(peer.port());
    EXPECT_FALSE(walk(url));
    const std::vector<std::string> lines = log_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = "Get \"http://u:***@127.0.0.1:" + std::to_string(peer.port()) +
                                 c.target + "\": " + c.cause + stats;
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(peer.requestCount(), 1 + c.pages.size()) << "every page read";
  }
}

// A 2xx answer that is JSON but no listing, or no JSON at all, on the first
// request or on a later page: the scrape fails with one line naming that
// page's address, and no later page is asked for.
TEST_F(ListingWalk, AnAnswerThatIsNoListingFailsTheScrape) {
  const std::string notJson = "the answer is not JSON";
  const std::string notListing = "the answer is not a queue listing (no \"items\" array)";
  const std::string decodeFailure = "Can not unmarshal JSON\n";
  struct {
    const char* what;
    std::string body;
    std::string cause;
    std::string out;
  } cases[] = {
      {"an empty object", "{}", notListing, ""},
      {"null", "null", notListing, ""},
      {"an error object", R"({"error":"bad_gateway","reason":"upstream down"})", notListing, ""},
      {"items null", R"({"items":null,"page_count":3})", notListing, ""},
      {"items a number", R"({"items":5})", notListing, decodeFailure},
      {"a top-level array", R"([{"name":"a","consumers":1}])", notListing, decodeFailure},
      {"a top-level number", "0", notListing, decodeFailure},
      {"markup", "<html><body>Bad Gateway</body></html>", notJson, decodeFailure},
      {"an empty body", "", notJson, decodeFailure},
  };
  for (const bool later : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (later ? " on page 2" : " on the first request"));
      captureAnew();
      ScriptedPeer peer(later ? listing(PeerAnswer::ok(page({}, "3")),
                                        {PeerAnswer::ok(page({{"a"}}, "3")), PeerAnswer::ok(c.body),
                                         PeerAnswer::ok(page({{"c"}}, "3"))})
                              : listing(PeerAnswer::ok(c.body), {}));
      const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(peer.port());
      EXPECT_FALSE(walk(url));
      const std::string target =
          later ? "/api/queues?page=2&page_size=500&name=q" : "/api/queues?page=1&name=q";
      const std::vector<std::string> lines = log_->lines();
      ASSERT_EQ(lines.size(), 1u);
      const std::string expected = "Get \"http://u:***@127.0.0.1:" + std::to_string(peer.port()) +
                                   target + "\": " + c.cause + "\n";
      EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
      EXPECT_EQ(out_, c.out);
      EXPECT_EQ(targets(peer).back(), target) << "no page after the failed one";
    }
  }
}

// The same page with a top-level "page" member holding `number` (JSON text).
std::string numbered(const std::vector<Queue>& queues, const std::string& pageCount,
                     const std::string& number) {
  std::string body = page(queues, pageCount);
  body.insert(body.size() - 1, R"(,"page":)" + number);
  return body;
}

// An upstream that ignores paging answers every request with its first page.
// Walked on, the listing would be those records alone, served at 200 with no
// sign of the rest; the answer to page 2 says it is page 1, and that fails
// the scrape.
TEST_F(ListingWalk, AnUpstreamThatIgnoresPagingFailsTheScrape) {
  ScriptedPeer peer({PeerAnswer::ok(numbered(named("q", 100), "20", "1"))});
  const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(peer.port());
  EXPECT_FALSE(walk(url));
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/api/queues?page=1&name=q",
                                                     "/api/queues?page=1&page_size=500&name=q",
                                                     "/api/queues?page=2&page_size=500&name=q"}));
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "Get \"http://u:***@127.0.0.1:" + std::to_string(peer.port()) +
                               "/api/queues?page=2&page_size=500&name=q\": the answer is page 1, "
                               "not page 2 as asked\n";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  EXPECT_EQ(out_, "");
}

// Every answer, the first request's included, is compared with the page it
// answers when its top-level "page" is an integer; one that is not the page
// asked for fails the scrape with one line naming its address, and no later
// page is asked for. A "page" of another kind, or none, is no answer to
// that question: the page is read as it always was.
TEST_F(ListingWalk, EachPageMustBeThePageAskedFor) {
  struct {
    const char* what;
    PeerAnswer first;
    std::vector<PeerAnswer> pages;
    std::string target;  // of the line; empty: the listing is read
    std::string said;
    std::string asked;
  } cases[] = {
      {"the first request",
       PeerAnswer::ok(numbered({{"a"}}, "1", "2")),
       {},
       "/api/queues?page=1&name=q",
       "2",
       "1"},
      {"page 1 of the re-read",
       PeerAnswer::ok(numbered({}, "2", "1")),
       {PeerAnswer::ok(numbered({{"a"}}, "2", "0")), PeerAnswer::ok(numbered({{"b"}}, "2", "2"))},
       "/api/queues?page=1&page_size=500&name=q",
       "0",
       "1"},
      {"a later page behind",
       PeerAnswer::ok(numbered({}, "3", "1")),
       {PeerAnswer::ok(numbered({{"a"}}, "3", "1")), PeerAnswer::ok(numbered({{"b"}}, "3", "-2")),
        PeerAnswer::ok(numbered({{"c"}}, "3", "3"))},
       "/api/queues?page=2&page_size=500&name=q",
       "-2",
       "2"},
      {"a later page beyond every page",
       PeerAnswer::ok(numbered({}, "2", "1")),
       {PeerAnswer::ok(numbered({{"a"}}, "2", "1")),
        PeerAnswer::ok(numbered({{"b"}}, "2", "18446744073709551615"))},
       "/api/queues?page=2&page_size=500&name=q",
       "9223372036854775807 or above",
       "2"},
      {"every page the one asked for",
       PeerAnswer::ok(numbered({}, "2", "1")),
       {PeerAnswer::ok(numbered({{"a"}}, "2", "1")), PeerAnswer::ok(numbered({{"b"}}, "2", "2"))},
       "",
       "",
       ""},
      {"pages that give no integer",
       PeerAnswer::ok(numbered({}, "3", "\"7\"")),
       {PeerAnswer::ok(numbered({{"a"}}, "3", "null")),
        PeerAnswer::ok(numbered({{"b"}}, "3", "1.0")), PeerAnswer::ok(page({{"c"}}, "3"))},
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captureAnew();
    ScriptedPeer peer(listing(c.first, c.pages));
    const auto items = walk(peer.url());
    EXPECT_EQ(out_, "");
    if (c.target.empty()) {
      ASSERT_TRUE(items);
      EXPECT_EQ(items->size(), c.pages.size());
      EXPECT_EQ(log_->text(), "");
      continue;
    }
    EXPECT_FALSE(items);
    const std::vector<std::string> lines = log_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = "Get \"" + peer.url() + c.target + "\": the answer is page " +
                                 c.said + ", not page " + c.asked + " as asked\n";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_EQ(targets(peer).back(), c.target) << "no page after the failed one";
  }
}

TEST_F(ListingWalk, AtMostAThousandPagesAreRead) {
  for (const int pages : {1000, 1234}) {
    SCOPED_TRACE(pages);
    captureAnew();
    const std::string count = std::to_string(pages);
    ScriptedPeer peer([&](const PeerRequest& request) {
      if (queryValue(request, "page_size").empty()) return PeerAnswer::ok(page({}, "1001"));
      std::string name = "p";
      name += queryValue(request, "page");
      return PeerAnswer::ok(page({{name}}, count));
    });
    const auto items = walk(peer.url());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1000u);
    EXPECT_EQ(items->back().Name, "p1000");
    EXPECT_EQ(peer.requestCount(), 1001u);
    if (pages == 1000) {
      EXPECT_EQ(log_->text(), "");
    } else {
      ASSERT_EQ(log_->lines().size(), 1u);
      EXPECT_NE(log_->text().find("Get \"" + peer.url() +
                                  "/api/queues?page=1&page_size=500&name=q\": the listing has "
                                  "1234 pages of 500; read the first 1000, 234 left out"),
                std::string::npos)
          << log_->text();
    }
  }
}

TEST_F(ListingWalk, TheDeadlineStopsAHeldPageAndClosesItsConnection) {
  PeerAnswer held;
  held.hang = true;
  ScriptedPeer peer(
      listing(PeerAnswer::ok(page({}, "2")), {PeerAnswer::ok(page({{"a"}}, "2")), held}));
  const auto now = ScrapeDeadline::Clock::now();
  const ScrapeDeadline deadline{now, now + 300ms, "1"};
  EXPECT_FALSE(walk(peer.url(), &deadline));
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string start = "Get \"" + peer.url() +
                            "/api/queues?page=2&page_size=500&name=q\": gave up waiting for the "
                            "management API after 0.";
  EXPECT_NE(lines[0].find(start), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("s (scrape timeout 1s)\n"), std::string::npos) << lines[0];
  EXPECT_EQ(out_, "");
}

// A page that comes in time and whose decode is still under way when the
// deadline passes ends the walk with the very line of a transfer stopped
// at the deadline. The peer moves the deadline into the past once the
// request has come: the transfer's own limit was set when it started, so
// its answer is read whole, and only the decode sees the deadline passed.
TEST_F(ListingWalk, ADeadlinePassedWhileAPageIsDecodedGivesTheDeadlinesLine) {
  const std::string large = page(named("q", 40000), "1");
  ASSERT_GT(large.size(), 2 * kDecodeSlice);
  const auto now = ScrapeDeadline::Clock::now();
  ScrapeDeadline deadline{now, now + 60s, "61"};
  ScriptedPeer peer([&](const PeerRequest&) {
    deadline.at = ScrapeDeadline::Clock::now() - 1ms;
    return PeerAnswer::ok(large);
  });
  EXPECT_FALSE(walk(peer.url(), &deadline));
  EXPECT_EQ(peer.requestCount(), 1u);
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string start = "Get \"" + peer.url() +
                            "/api/queues?page=1&name=q\": gave up waiting for the "
                            "management API after ";
  EXPECT_NE(lines[0].find(start), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("s (scrape timeout 61s)\n")) << lines[0];
  // Neither the decode-failure line nor any other.
  EXPECT_EQ(out_, "");
}

TEST_F(ListingWalk, NoRequestStartsOnceTheDeadlineHasPassed) {
  ScriptedPeer peer(listing(PeerAnswer::ok(page({{"a"}}, "1")), {}));
  const auto now = ScrapeDeadline::Clock::now();
  const ScrapeDeadline deadline{now - 2s, now - 1ms, "1.5"};
  EXPECT_FALSE(walk(peer.url(), &deadline));
  EXPECT_EQ(peer.requestCount(), 0u);
  // About 2 s have passed since the request arrived; the milliseconds
  // beyond depend on this machine.
  EXPECT_NE(log_->text().find("Get \"" + peer.url() +
                              "/api/queues?page=1&name=q\": gave up waiting for the management "
                              "API after 2"),
            std::string::npos)
      << log_->text();
  EXPECT_NE(log_->text().find("s (scrape timeout 1.5s)\n"), std::string::npos) << log_->text();
}

}  // namespace
