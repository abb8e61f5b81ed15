// The scrape with RMQ_PROMETHEUS_URL, with scripted stand-ins for the
// management API and the nodes' Prometheus plugins: the cases the real
// brokers cannot make (a plugin address down, 503, HTML, gzip, the
// deadline, the requests in flight at once, user information), and what is
// sent where.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exporter_texts.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

const std::string kPluginTarget = "/metrics/detailed?family=queue_consumer_count";
const std::string kListingTarget =
    "/api/queues?disable_stats=true&columns=name,node,vhost,leader&name=";

// A plugin's answer in the shape RabbitMQ 3.10's plugin writes it: its
// consumer count lines, then the node's identity.
std::string pluginAnswer(const std::string& node, const std::string& counts) {
  return "# TYPE rabbitmq_detailed_queue_consumers gauge\n"
         "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue\n" +
         counts +
         "# TYPE rabbitmq_identity_info untyped\n"
         "rabbitmq_identity_info{rabbitmq_node=\"" +
         node + "\",rabbitmq_cluster=\"c\"} 1\n\n";
}

std::string count(const std::string& vhost, const std::string& queue, int consumers) {
  return "rabbitmq_detailed_queue_consumers{vhost=\"" + vhost + "\",queue=\"" + queue + "\"} " +
         std::to_string(consumers) + "\n";
}

HttpAnswer scrape(int port, const std::string& extraHeaders = "") {
  RawConnection c(port);
  c.send("GET /metrics HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n");
  return parseAnswer(c.readAnswer(false, 30s));
}

// The lines on the exporter's standard error that tell a scrape's failure.
std::vector<std::string> failureLines(const Exporter& exporter) {
  std::vector<std::string> lines;
  const std::string err = exporter.standardError();
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find("Unix syslog delivery error") == std::string::npos && line.size() > 20) {
      lines.push_back(line.substr(20));  // without the date and time
    }
    at = end + 1;
  }
  return lines;
}

class ScrapeWithPluginCounts : public ::testing::Test {
 protected:
  std::vector<std::string> args(const ScriptedPeer& listing, const std::string& consumer) {
    port_ = freePort();
    return {"-listen-port", "127.0.0.1:" + std::to_string(port_),
            "-url",         listing.url(),
            "-username",    "u",
            "-consumer",    consumer};
  }

  // The exporter pointed at `listing` for `consumer`, with `plugins` as
  // RMQ_PROMETHEUS_URL and "s3cret" as the management API's password.
  std::unique_ptr<Exporter> start(const ScriptedPeer& listing, const std::string& plugins,
                                  const std::string& consumer = "conf") {
    auto a = args(listing, consumer);
    return std::make_unique<Exporter>(
        a, port_,
        std::map<std::string, std::string>{{"RMQ_PASSWORD", "s3cret"},
                                           {"RMQ_PROMETHEUS_URL", plugins}});
  }

  // The same where no system log can be reached, so that its lines stay on
  // standard error; null when this machine cannot make that.
  std::unique_ptr<Exporter> startTelling(const ScriptedPeer& listing, const std::string& plugins,
                                         const std::string& consumer = "conf") {
    auto a = args(listing, consumer);
    return startWithoutSystemLog(a, port_,
                                 {{"RMQ_PASSWORD", "s3cret"}, {"RMQ_PROMETHEUS_URL", plugins}});
  }

  int port_ = 0;
};

// The listing is read unpaged and without statistics, filtered by the
// exporter with the broker's rule; each queue's count comes from the plugin
// answers by virtual host and name; a queue without a count or without a
// node gives no line; the lines are as without the setting, in the
// listing's order, the vhost label where name and node repeat.
TEST_F(ScrapeWithPluginCounts, CountsComeFromThePluginsByVirtualHostAndName) {
  ScriptedPeer listing(
      {PeerAnswer::ok(R"([{"name":"CONF_upper","node":"rabbit@b","vhost":"/"},)"
                      R"({"name":"conf\"quote","node":"rabbit@b","vhost":"/"},)"
                      R"({"name":"conf_a","node":"rabbit@a","vhost":"/"},)"
                      R"({"name":"conf_b","node":"rabbit@b","vhost":"/","consumers":7},)"
                      R"({"name":"conf_lost","leader":null,"vhost":"/"},)"
                      R"({"name":"conf_new","node":"rabbit@a","vhost":"/"},)"
                      R"({"name":"conf_q","leader":"rabbit@b","vhost":"/"},)"
                      R"({"name":"other","node":"rabbit@c","vhost":"/"},)"
                      R"({"name":"conf_a","node":"rabbit@a","vhost":"v2"}])")});
  ScriptedPeer nodeA({PeerAnswer::ok(pluginAnswer(
      "rabbit@a", count("/", "conf_a", 2) + count("v2", "conf_a", 1) + count("/", "other", 9)))});
  // RabbitMQ 3.10 writes a quote in a name as it is; this one answers gzip.
  PeerAnswer b = PeerAnswer::ok(pluginAnswer(
      "rabbit@b", count("/", "conf_b", 0) + count("/", "conf_q", 3) + count("/", "CONF_upper", 4) +
                      count("/", "conf\"quote", 5) + count("/", "conf_lost", 6)));
  b.gzip = true;
  ScriptedPeer nodeB({b});
  auto exporter = start(listing, nodeA.url() + "," + nodeB.url());

  const HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body,
            metricLine("CONF_upper", "rabbit@b", 4) + metricLine("conf\\\"quote", "rabbit@b", 5) +
                metricLine("conf_a", "rabbit@a", 2, "/") + metricLine("conf_b", "rabbit@b", 0) +
                metricLine("conf_q", "rabbit@b", 3) + metricLine("conf_a", "rabbit@a", 1, "v2"));
  EXPECT_EQ(exporter->standardOutput(), "");

  // One request to the management API, with its credentials ("u:s3cret"),
  // and one to each plugin, in the text format and without them.
  ASSERT_EQ(listing.requestCount(), 1u);
  const PeerRequest listed = listing.requests()[0];
  EXPECT_EQ(listed.target, kListingTarget + "conf");
  EXPECT_EQ(listed.header("Authorization"), "Basic dTpzM2NyZXQ=");
  EXPECT_FALSE(listed.hasHeader("Accept"));
  for (const ScriptedPeer* plugin : {&nodeA, &nodeB}) {
    ASSERT_EQ(plugin->requestCount(), 1u);
    const PeerRequest asked = plugin->requests()[0];
    EXPECT_EQ(asked.method, "GET");
    EXPECT_EQ(asked.target, kPluginTarget);
    EXPECT_EQ(asked.header("Accept"), "text/plain;version=0.0.4");
    EXPECT_EQ(asked.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(asked.header("User-Agent").rfind("tavrin-exporter/", 0), 0u);
    EXPECT_FALSE(asked.hasHeader("Authorization"));
  }
}

// Unset, empty, or blanks and commas alone: the scrape is the one without
// the setting, byte for byte.
TEST_F(ScrapeWithPluginCounts, ASettingWithoutAnAddressChangesNothing) {
  for (const char* value : {"", ",", " , ,\t"}) {
    SCOPED_TRACE(value);
    ScriptedPeer listing({PeerAnswer::ok(R"({"items":[{"name":"q1","node":"n","consumers":3}]})")});
    auto exporter = start(listing, value, "q");
    const HttpAnswer answer = scrape(exporter->port());
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, metricLine("q1", "n", 3));
    ASSERT_EQ(listing.requestCount(), 1u);
    EXPECT_EQ(listing.requests()[0].target, "/api/queues?page=1&name=q");
  }
}

// A filter that asks for a regular expression is the broker's to apply:
// the listing is its paged one (here of two pages, re-read in pages of
// 500), still without statistics; the counts still come from the plugin.
TEST_F(ScrapeWithPluginCounts, AFilterOnlyTheBrokerFollowsIsLeftToItsPagedListing) {
  const auto page = [](const std::string& name, int n) {
    return PeerAnswer::ok(R"({"items":[{"name":")" + name +
                          R"(","node":"rabbit@a","vhost":"/"}],"page":)" + std::to_string(n) +
                          R"(,"page_count":2})");
  };
  ScriptedPeer listing([&](const PeerRequest& request) {
    if (request.target.find("page_size=500") == std::string::npos) return page("first", 1);
    return request.target.find("page=2&") != std::string::npos ? page("c.nf2", 2)
                                                               : page("c.nf1", 1);
  });
  ScriptedPeer plugin(
      {PeerAnswer::ok(pluginAnswer("rabbit@a", count("/", "c.nf1", 1) + count("/", "c.nf2", 2)))});
  auto exporter = start(listing, plugin.url(), "c.nf&use_regex=true");
  const HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, metricLine("c.nf1", "rabbit@a", 1) + metricLine("c.nf2", "rabbit@a", 2));
  std::vector<std::string> targets;
  for (const PeerRequest& request : listing.requests()) targets.push_back(request.target);
  const std::string parameters = "disable_stats=true&columns=name,node,vhost,leader";
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "/api/queues?page=1&" + parameters + "&name=c.nf&use_regex=true",
                "/api/queues?page=1&page_size=500&" + parameters + "&name=c.nf&use_regex=true",
                "/api/queues?page=2&page_size=500&" + parameters + "&name=c.nf&use_regex=true",
            }));
}

// The listing and the plugins are asked at once: each stand-in answers only
// once the other has been asked (or fails after ten seconds), which one
// request after the other could never see.
TEST_F(ScrapeWithPluginCounts, TheListingAndThePluginsAreAskedAtOnce) {
  std::atomic<int> listingAsked{0};
  std::atomic<int> pluginsAsked{0};
  const auto waitFor = [](std::atomic<int>& asked, int count, PeerAnswer answer) {
    if (eventually([&] { return asked.load() >= count; }, 10s)) return answer;
    PeerAnswer refused = PeerAnswer::ok("asked one after the other");
    refused.status = 503;
    return refused;
  };
  ScriptedPeer listing([&](const PeerRequest&) {
    ++listingAsked;
    return waitFor(pluginsAsked, 2,
                   PeerAnswer::ok(R"([{"name":"conf1","node":"a","vhost":"/"},)"
                                  R"({"name":"conf2","node":"b","vhost":"/"}])"));
  });
  ScriptedPeer nodeA([&](const PeerRequest&) {
    ++pluginsAsked;
    return waitFor(listingAsked, 1, PeerAnswer::ok(pluginAnswer("a", count("/", "conf1", 1))));
  });
  ScriptedPeer nodeB([&](const PeerRequest&) {
    ++pluginsAsked;
    return waitFor(listingAsked, 1, PeerAnswer::ok(pluginAnswer("b", count("/", "conf2", 2))));
  });
  auto exporter = start(listing, nodeA.url() + "," + nodeB.url());
  const HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, metricLine("conf1", "a", 1) + metricLine("conf2", "b", 2));
}

// The ids of the exporter's threads named `name`.
std::set<std::string> threadsNamed(pid_t pid, const std::string& name) {
  std::set<std::string> ids;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The plugins are asked on long-lived workers: the first scrape starts them,
// and the scrapes after it start none, their requests taken by the same
// workers.
TEST_F(ScrapeWithPluginCounts, ScrapesThatFollowEachOtherStartNoThread) {
  ScriptedPeer listing({PeerAnswer::ok(R"([{"name":"conf1","node":"a","vhost":"/"},)"
                                       R"({"name":"conf2","node":"b","vhost":"/"}])")});
  ScriptedPeer nodeA({PeerAnswer::ok(pluginAnswer("a", count("/", "conf1", 1)))});
  ScriptedPeer nodeB({PeerAnswer::ok(pluginAnswer("b", count("/", "conf2", 2)))});
  auto exporter = start(listing, nodeA.url() + "," + nodeB.url());
  EXPECT_TRUE(threadsNamed(exporter->pid(), "plugin-read").empty());
  const std::string expected = metricLine("conf1", "a", 1) + metricLine("conf2", "b", 2);
  ASSERT_EQ(scrape(exporter->port()).body, expected);
  const std::set<std::string> workers = threadsNamed(exporter->pid(), "plugin-read");
  EXPECT_GE(workers.size(), 1u);
  EXPECT_LE(workers.size(), 2u);  // one for each plugin at most
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(scrape(exporter->port()).body, expected);
    EXPECT_EQ(threadsNamed(exporter->pid(), "plugin-read"), workers) << "after scrape " << i + 2;
  }
}

// What fails a scrape at a plugin: one line, `Get "ADDRESS": CAUSE` as for
// the management API, for the first plugin that failed in the order
// configured; when the listing failed too, the listing's line alone.
TEST_F(ScrapeWithPluginCounts, APluginThatFailsFailsTheScrapeWithOneLine) {
  const std::string records = R"([{"name":"conf1","node":"a","vhost":"/"}])";
  const int closed = freePort();  // nothing listens there
  const std::string down = "http://127.0.0.1:" + std::to_string(closed);
  PeerAnswer unavailable = PeerAnswer::ok("Service Unavailable");
  unavailable.status = 503;
  PeerAnswer unauthorized = PeerAnswer::ok(R"({"error":"not_authorized"})");
  unauthorized.status = 401;
  const struct {
    const char* what;
    PeerAnswer listing;
    PeerAnswer failing;  // the second plugin's answer; the first answers well
    bool failingDown;    // the second plugin's address has nothing listening
    std::string cause;   // after `Get "ADDRESS": `, "..." for any
    bool listingLine = false;
  } cases[] = {
      {"an address with nothing listening", PeerAnswer::ok(records), {}, true, "..."},
      {"a status outside 200-299", PeerAnswer::ok(records), unavailable, false,
       "Prometheus plugin answered status 503"},
      {"an HTML page", PeerAnswer::ok(records),
       PeerAnswer::ok("<!DOCTYPE html>\n<html><body>Login</body></html>\n"), false,
       "the answer is not in the Prometheus text format (line 1)"},
      {"the text format, but no node's", PeerAnswer::ok(records),
       PeerAnswer::ok("# TYPE up gauge\nup 1\n"), false,
       "the answer names no node (no rabbitmq_identity_info)"},
      {"two nodes' identities in one answer (a line forged through a label value)",
       PeerAnswer::ok(records),
       PeerAnswer::ok(pluginAnswer(
           "b", count("/", "conf1", 7) + "rabbitmq_identity_info{rabbitmq_node=\"a\"} 1\n")),
       false,
       "the answer names more than one node (\"a\" and \"b\" in rabbitmq_identity_info); no "
       "count of it is used"},
      {"a body cut short", PeerAnswer::ok(records),
       [] {
         PeerAnswer cut = PeerAnswer::ok(pluginAnswer("b", count("/", "conf1", 1)));
         cut.cutAfter = 20;
         return cut;
       }(),
       false, "..."},
      {"the listing failed as well", unauthorized, unavailable, false,
       "management API answered status 401", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer listing({c.listing});
    ScriptedPeer good({PeerAnswer::ok(pluginAnswer("a", count("/", "conf1", 1)))});
    ScriptedPeer failing({c.failing});
    ScriptedPeer alsoFailing({unavailable});  // configured after the first failing one
    const std::string failingUrl = c.failingDown ? down : failing.url();
    auto exporter = startTelling(listing, good.url() + "," + failingUrl + "," + alsoFailing.url());
    if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
    const HttpAnswer answer = scrape(port_);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.body, "");
    const std::string address =
        c.listingLine ? listing.url() + kListingTarget + "conf" : failingUrl + kPluginTarget;
    const std::string start = "Get \"" + address + "\": ";
    ASSERT_TRUE(eventually([&] { return !failureLines(*exporter).empty(); }))
        << exporter->standardError();
    const std::vector<std::string> lines = failureLines(*exporter);
    ASSERT_EQ(lines.size(), 1u) << exporter->standardError();
    EXPECT_EQ(lines[0].substr(0, start.size()), start) << lines[0];
    if (c.cause != "...") {
      EXPECT_EQ(lines[0], start + c.cause);
    }
    // Every plugin was asked, the listing once.
    EXPECT_EQ(listing.requestCount(), 1u);
    EXPECT_EQ(good.requestCount(), 1u);
    EXPECT_EQ(alsoFailing.requestCount(), 1u);
  }
}

// A plugin address's user information is its own Basic authentication: it
// goes to that address alone (not to another plugin, not after a redirect
// to another port, never the management API's), and its password is
// masked in every line.
TEST_F(ScrapeWithPluginCounts, UserInformationGoesToItsOwnAddressAndIsMasked) {
  ScriptedPeer listing({PeerAnswer::ok(R"([{"name":"conf1","node":"a","vhost":"/"}])")});
  PeerAnswer unavailable = PeerAnswer::ok("");
  unavailable.status = 503;
  ScriptedPeer moved({unavailable});
  // The redirect's path holds the password: only the process's own scrub of
  // the passwords it knows keeps it out of the line then.
  ScriptedPeer withUser({PeerAnswer::redirect(302, moved.url() + "/plug-s3cret" + kPluginTarget)});
  ScriptedPeer without({PeerAnswer::ok(pluginAnswer("a", count("/", "conf1", 1)))});
  const std::string userUrl = "http://pu:plug-s3cret@127.0.0.1:" + std::to_string(withUser.port());
  auto exporter = startTelling(listing, without.url() + "," + userUrl);
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  EXPECT_EQ(scrape(port_).statusLine, "HTTP/1.1 500 Internal Server Error");

  // "pu:plug-s3cret" in base64.
  ASSERT_EQ(withUser.requestCount(), 1u);
  EXPECT_EQ(withUser.requests()[0].header("Authorization"), "Basic cHU6cGx1Zy1zM2NyZXQ=");
  ASSERT_EQ(moved.requestCount(), 1u);
  EXPECT_FALSE(moved.requests()[0].hasHeader("Authorization"));
  ASSERT_EQ(without.requestCount(), 1u);
  EXPECT_FALSE(without.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(listing.requests()[0].header("Authorization"), "Basic dTpzM2NyZXQ=");

  ASSERT_TRUE(eventually([&] { return !failureLines(*exporter).empty(); }));
  EXPECT_EQ(failureLines(*exporter),
            std::vector<std::string>{"Get \"" + moved.url() + "/***" + kPluginTarget +
                                     "\": Prometheus plugin answered status 503"});

  // A failure at the address itself names it with its password masked.
  withUser.stop();
  EXPECT_EQ(scrape(port_).statusLine, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(eventually([&] { return failureLines(*exporter).size() == 2; }))
      << exporter->standardError();
  const std::string masked =
      "Get \"http://pu:***@127.0.0.1:" + std::to_string(withUser.port()) + kPluginTarget + "\": ";
  EXPECT_EQ(failureLines(*exporter)[1].substr(0, masked.size()), masked);
  EXPECT_EQ(exporter->standardError().find("plug-s3cret"), std::string::npos);
}

// A value that cannot be read fails every scrape with one line naming the
// variable, passwords masked, and nothing is asked of anyone.
TEST_F(ScrapeWithPluginCounts, ASettingThatCannotBeReadFailsEveryScrape) {
  ScriptedPeer listing({PeerAnswer::ok(R"([])")});
  auto exporter = startTelling(listing, "http://u:s3cret-pw@127.0.0.1:1, ftp://x");
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  for (int i = 1; i <= 2; ++i) {
    const HttpAnswer answer = scrape(port_);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.body, "");
    ASSERT_TRUE(eventually([&] { return failureLines(*exporter).size() == std::size_t(i); }))
        << exporter->standardError();
  }
  EXPECT_EQ(failureLines(*exporter)[0],
            R"(RMQ_PROMETHEUS_URL="http://u:***@127.0.0.1:1, ftp://x": address "ftp://x": )"
            R"(unsupported protocol scheme "ftp")");
  EXPECT_EQ(listing.requestCount(), 0u);
  EXPECT_EQ(exporter->standardError().find("s3cret-pw"), std::string::npos);
}

// A node that holds listed queues and that no plugin answer names: its
// queues would go without a line and without a sign; the scrape fails.
TEST_F(ScrapeWithPluginCounts, ANodeNoPluginAnswersForFailsTheScrape) {
  ScriptedPeer listing({PeerAnswer::ok(R"([{"name":"conf1","node":"rabbit@a","vhost":"/"},)"
                                       R"({"name":"conf2","leader":"rabbit@b","vhost":"/"},)"
                                       R"({"name":"conf3","leader":null,"vhost":"/"}])")});
  ScriptedPeer plugin({PeerAnswer::ok(pluginAnswer("rabbit@a", count("/", "conf1", 1)))});
  auto exporter = startTelling(listing, plugin.url());
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  const HttpAnswer answer = scrape(port_);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(eventually([&] { return !failureLines(*exporter).empty(); }));
  EXPECT_EQ(failureLines(*exporter),
            std::vector<std::string>{
                "RMQ_PROMETHEUS_URL lacks the plugin address of node \"rabbit@b\", which holds "
                "1 of the 3 queues listed; give the Prometheus plugin address of every node of "
                "the cluster"});
}

// Queues listed and not one count in the plugins' answers: served, the
// scrape would read as a target with no queues.
TEST_F(ScrapeWithPluginCounts, NotOneCountInThePluginsAnswersFailsTheScrape) {
  ScriptedPeer listing({PeerAnswer::ok(R"([{"name":"conf1","node":"rabbit@a","vhost":"/"},)"
                                       R"({"name":"conf2","node":"rabbit@a","vhost":"/"}])")});
  ScriptedPeer plugin(
      {PeerAnswer::ok(pluginAnswer("rabbit@a", count("/", "other", 1) + count("v", "conf1", 1)))});
  auto exporter = startTelling(listing, plugin.url());
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  const HttpAnswer answer = scrape(port_);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(eventually([&] { return !failureLines(*exporter).empty(); }));
  EXPECT_EQ(failureLines(*exporter),
            std::vector<std::string>{"Get \"" + listing.url() + kListingTarget +
                                     "conf\": none of the 2 queues listed has a consumer count "
                                     "in the Prometheus plugins' answers; were the queues "
                                     "declared a moment ago?"});
}

// The scraper's deadline covers the plugin requests as it covers the
// listing's: a plugin that holds its answer is given up at the deadline,
// its connection closed, with the plugin's line, or with the listing's
// when the listing failed first.
TEST_F(ScrapeWithPluginCounts, TheDeadlineCoversThePluginRequests) {
  std::atomic<bool> listingFails{false};
  ScriptedPeer listing([&](const PeerRequest&) {
    if (!listingFails) return PeerAnswer::ok(R"([{"name":"conf1","node":"a","vhost":"/"}])");
    PeerAnswer refused = PeerAnswer::ok("");
    refused.status = 401;
    return refused;
  });
  PeerAnswer held;
  held.hang = true;
  ScriptedPeer plugin({held});
  auto exporter = startTelling(listing, plugin.url());
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  const std::string timeout = "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n";

  EXPECT_EQ(scrape(port_, timeout).statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(plugin.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
  ASSERT_TRUE(eventually([&] { return failureLines(*exporter).size() == 1; }));
  const std::string line = failureLines(*exporter)[0];
  const std::string start = "Get \"" + plugin.url() + kPluginTarget +
                            "\": gave up waiting for the Prometheus plugin after ";
  EXPECT_EQ(line.substr(0, start.size()), start) << line;
  EXPECT_TRUE(line.ends_with("s (scrape timeout 1s)")) << line;

  // The listing fails at once; the scrape still ends the held plugin
  // request at the deadline, and tells the listing's failure alone.
  listingFails = true;
  EXPECT_EQ(scrape(port_, timeout).statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(plugin.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 2; }));
  ASSERT_TRUE(eventually([&] { return failureLines(*exporter).size() == 2; }));
  EXPECT_EQ(failureLines(*exporter)[1], "Get \"" + listing.url() + kListingTarget +
                                            "conf\": management API answered status 401");
  EXPECT_TRUE(exporter->running());
}

// RMQ_PROMETHEUS_URL=auto: the management API's overview, as RabbitMQ 3.10
// writes it (trimmed), naming the node that answered and the listeners of
// `listeners` (each written whole).
std::string overview(const std::string& node, const std::vector<std::string>& listeners) {
  std::string list;
  for (const std::string& listener : listeners) list += (list.empty() ? "" : ",") + listener;
  return R"({"node":")" + node + R"(","listeners":[)" + list + "]}";
}

// A listener; `ip` is its socket_opts' ip, none when empty.
std::string listener(const std::string& node, const std::string& protocol, int port,
                     const std::string& ip = "") {
  const std::string opts = protocol.find("prometheus") == std::string::npos
                               ? "[]"
                               : R"({"port":)" + std::to_string(port) +
                                     (ip.empty() ? "" : R"(,"ip":")" + ip + "\"") + "}";
  return R"({"node":")" + node + R"(","protocol":")" + protocol + R"(","ip_address":"::","port":)" +
         std::to_string(port) + R"(,"socket_opts":)" + opts + "}";
}

const std::string kOverviewTarget = "/api/overview?columns=node,listeners,disable_stats";
const std::string kNodesTarget = "/api/nodes?columns=name,running";

// With "auto" each scrape first asks the management API's overview, with
// its credentials, and reads the plugin of each node there: at the -url
// host for the node that answered, at the bound address where one is set,
// at the host of its name for every other node. The overview is asked
// again at every scrape: a node that joins is counted from the next one.
TEST_F(ScrapeWithPluginCounts, AutoReadsThePluginOfEachNodeOfTheOverview) {
  ScriptedPeer nodeA({PeerAnswer::ok(pluginAnswer("rabbit@a", count("/", "conf_a", 1)))});
  ScriptedPeer nodeB({PeerAnswer::ok(pluginAnswer("rabbit@b", count("/", "conf_b", 2)))});
  ScriptedPeer nodeC({PeerAnswer::ok(
      pluginAnswer("rabbit@127.0.0.1", count("/", "conf_b", 9) + count("/", "conf_c", 3)))});
  std::atomic<bool> joined{false};
  const std::vector<std::string> two = {
      listener("rabbit@a", "amqp", 5672),
      listener("rabbit@a", "http/prometheus", nodeA.port()),
      listener("rabbit@b", "clustering", 25672),
      listener("rabbit@b", "http/prometheus", nodeB.port(), "127.0.0.1"),
      listener("rabbit@b", "http/web-stomp", nodeC.port(), "127.0.0.1"),
  };
  std::vector<std::string> three = two;
  three.push_back(listener("rabbit@127.0.0.1", "http/prometheus", nodeC.port(), "0.0.0.0"));
  ScriptedPeer api([&](const PeerRequest& request) {
    if (request.target == kOverviewTarget) {
      return PeerAnswer::ok(overview("rabbit@a", joined ? three : two));
    }
    std::string records = R"([{"name":"conf_a","node":"rabbit@a","vhost":"/"},)"
                          R"({"name":"conf_b","leader":"rabbit@b","vhost":"/"})";
    if (joined) records += R"(,{"name":"conf_c","node":"rabbit@127.0.0.1","vhost":"/"})";
    return PeerAnswer::ok(records + "]");
  });
  auto exporter = start(api, " Auto ");

  HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, metricLine("conf_a", "rabbit@a", 1) + metricLine("conf_b", "rabbit@b", 2));
  ASSERT_EQ(api.requestCount(), 2u);
  const PeerRequest asked = api.requests()[0];
  EXPECT_EQ(asked.target, kOverviewTarget);
  EXPECT_EQ(asked.header("Authorization"), "Basic dTpzM2NyZXQ=");
  EXPECT_EQ(api.requests()[1].target, kListingTarget + "conf");
  for (const ScriptedPeer* plugin : {&nodeA, &nodeB}) {
    ASSERT_EQ(plugin->requestCount(), 1u);
    EXPECT_EQ(plugin->requests()[0].target, kPluginTarget);
    EXPECT_FALSE(plugin->requests()[0].hasHeader("Authorization"));
  }
  EXPECT_EQ(nodeC.requestCount(), 0u);  // no plugin's listener yet

  joined = true;
  answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, metricLine("conf_a", "rabbit@a", 1) + metricLine("conf_b", "rabbit@b", 2) +
                             metricLine("conf_c", "rabbit@127.0.0.1", 3));
  EXPECT_EQ(api.requestCount(), 4u);
  EXPECT_EQ(nodeC.requestCount(), 1u);
}

// A broker with its statistics off lists no listeners, in its overview or
// anywhere: "auto" then takes the running nodes from the node listing and
// each node's plugin where it listens by default, port 15692: the -url host
// for the node that answered, the host of its name for the others.
TEST_F(ScrapeWithPluginCounts, AutoWithTheStatisticsOffReadsEachRunningNodeAtTheDefaultPort) {
  ScriptedPeer api([&](const PeerRequest& request) {
    if (request.target == kOverviewTarget) {
      return PeerAnswer::ok(R"({"disable_stats":true,"node":"rabbit@a"})");
    }
    if (request.target == kNodesTarget) {
      return PeerAnswer::ok(R"([{"name":"rabbit@a","running":true,"type":"disc"},)"
                            R"({"name":"rabbit@localhost","running":true,"type":"disc"},)"
                            R"({"name":"rabbit@down","running":false,"type":"disc"}])");
    }
    return PeerAnswer::ok(R"([{"name":"conf1","node":"rabbit@a","vhost":"/"},)"
                          R"({"name":"conf2","node":"rabbit@down","vhost":"/"}])");
  });
  auto exporter = startTelling(api, "auto");
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  EXPECT_EQ(scrape(port_).statusLine, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(eventually([&] { return !failureLines(*exporter).empty(); }));
  EXPECT_EQ(failureLines(*exporter),
            std::vector<std::string>{
                "RMQ_PROMETHEUS_URL=auto: node \"rabbit@down\", which holds 1 of the 2 queues "
                "listed, is not running: the management API's overview lists no listener of it"});
  std::vector<std::string> targets;
  for (const PeerRequest& request : api.requests()) {
    targets.push_back(request.target);
    EXPECT_EQ(request.header("Authorization"), "Basic dTpzM2NyZXQ=");
  }
  EXPECT_EQ(targets,
            (std::vector<std::string>{kOverviewTarget, kNodesTarget, kListingTarget + "conf"}));

  // Without the node that is down, the plugins are asked at 15692: the
  // first that fails names its address.
  api.stop();
  ScriptedPeer up([&](const PeerRequest& request) {
    if (request.target == kOverviewTarget) {
      return PeerAnswer::ok(R"({"disable_stats":true,"node":"rabbit@a"})");
    }
    if (request.target == kNodesTarget) {
      return PeerAnswer::ok(R"([{"name":"rabbit@a","running":true},)"
                            R"({"name":"rabbit@localhost","running":true}])");
    }
    return PeerAnswer::ok(R"([{"name":"conf1","node":"rabbit@a","vhost":"/"}])");
  });
  auto second = startTelling(up, "auto");
  ASSERT_TRUE(second);
  EXPECT_EQ(scrape(port_).statusLine, "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(eventually([&] { return !failureLines(*second).empty(); }));
  const std::vector<std::string> lines = failureLines(*second);
  ASSERT_EQ(lines.size(), 1u);
  const std::string start = "Get \"http://127.0.0.1:15692" + kPluginTarget + "\": ";
  EXPECT_EQ(lines[0].substr(0, start.size()), start) << lines[0];
}

// With "auto", what the overview shows of a listed node, or the overview
// itself, fails the scrape with one line saying why.
TEST_F(ScrapeWithPluginCounts, AutoFailsWithOneLineSayingWhy) {
  ScriptedPeer nodeA({PeerAnswer::ok(pluginAnswer("rabbit@a", count("/", "conf1", 1)))});
  ScriptedPeer wrongNode({PeerAnswer::ok(pluginAnswer("rabbit@c", count("/", "conf2", 2)))});
  const int closed = freePort();  // nothing listens there
  const std::string pluginA = listener("rabbit@a", "http/prometheus", nodeA.port());
  const std::string records = R"([{"name":"conf1","node":"rabbit@a","vhost":"/"},)"
                              R"({"name":"conf2","node":"rabbit@127.0.0.1","vhost":"/"}])";
  PeerAnswer refused = PeerAnswer::ok(R"({"error":"not_authorized"})");
  refused.status = 401;
  const struct {
    const char* what;
    PeerAnswer overview;
    std::string line;  // "ADDRESS" stands for the overview's address
  } cases[] = {
      {"a listed node without a plugin listener",
       PeerAnswer::ok(overview("rabbit@a", {pluginA, listener("rabbit@127.0.0.1", "amqp", 5672)})),
       "RMQ_PROMETHEUS_URL=auto: node \"rabbit@127.0.0.1\", which holds 1 of the 2 queues "
       "listed, has no Prometheus plugin listener in the management API's overview: its "
       "Prometheus plugin is not enabled (rabbitmq-plugins enable rabbitmq_prometheus)"},
      {"a listed node that is not running", PeerAnswer::ok(overview("rabbit@a", {pluginA})),
       "RMQ_PROMETHEUS_URL=auto: node \"rabbit@127.0.0.1\", which holds 1 of the 2 queues "
       "listed, is not running: the management API's overview lists no listener of it"},
      {"a plugin that cannot be reached, at the address made from the node's name",
       PeerAnswer::ok(overview("rabbit@a",
                               {pluginA, listener("rabbit@127.0.0.1", "http/prometheus", closed)})),
       "Get \"http://127.0.0.1:" + std::to_string(closed) + kPluginTarget + "\": ..."},
      {"a plugin that answers for another node",
       PeerAnswer::ok(overview("rabbit@a", {pluginA, listener("rabbit@127.0.0.1", "http/prometheus",
                                                              wrongNode.port(), "0.0.0.0")})),
       "Get \"" + wrongNode.url() + kPluginTarget +
           "\": the answer names node \"rabbit@c\", not node \"rabbit@127.0.0.1\", whose "
           "Prometheus plugin listener the address was made from (RMQ_PROMETHEUS_URL=auto)"},
      {"an overview that is no object", PeerAnswer::ok(R"(["rabbit@a"])"),
       "Get \"ADDRESS\": the answer is not an overview (no array of listeners)"},
      {"an overview without listeners", PeerAnswer::ok(R"({"node":"rabbit@a"})"),
       "Get \"ADDRESS\": the answer is not an overview (no array of listeners)"},
      {"an overview that is not JSON", PeerAnswer::ok("<html>Bad Gateway</html>"),
       "Get \"ADDRESS\": the answer is not JSON"},
      {"an overview refused", refused, "Get \"ADDRESS\": management API answered status 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer api([&](const PeerRequest& request) {
      return request.target == kOverviewTarget ? c.overview : PeerAnswer::ok(records);
    });
    auto exporter = startTelling(api, "auto");
    if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
    const HttpAnswer answer = scrape(port_);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.body, "");
    ASSERT_TRUE(eventually([&] { return !failureLines(*exporter).empty(); }))
        << exporter->standardError();
    const std::vector<std::string> lines = failureLines(*exporter);
    ASSERT_EQ(lines.size(), 1u) << exporter->standardError();
    std::string line = c.line;
    if (const std::size_t at = line.find("ADDRESS"); at != std::string::npos) {
      line.replace(at, 7, api.url() + kOverviewTarget);
    }
    if (line.ends_with("...")) {
      line.resize(line.size() - 3);
      EXPECT_EQ(lines[0].substr(0, line.size()), line);
    } else {
      EXPECT_EQ(lines[0], line);
    }
    // A failed overview asks nothing more.
    const bool overviewFailed = c.line.find("ADDRESS") != std::string::npos;
    EXPECT_EQ(api.requestCount(), overviewFailed ? 1u : 2u);
    EXPECT_EQ(exporter->standardOutput(), "");
  }
}

}  // namespace
