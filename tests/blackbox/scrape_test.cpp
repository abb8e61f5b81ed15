// The scrape behind /metrics, with a scripted management API: the cases the
// real broker cannot make (odd bodies, concurrency, a client that leaves).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exporter_texts.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

HttpAnswer scrape(int port, const std::string& method = "GET") {
  RawConnection c(port);
  c.send(method + " /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  return parseAnswer(c.readAnswer(method == "HEAD", 30s), method == "HEAD");
}

class ScrapeTest : public ::testing::Test {
 protected:
  // The exporter pointed at `peer`, with user "u" and the password from the
  // environment.
  std::unique_ptr<Exporter> startExporter(const ScriptedPeer& peer,
                                          const std::string& consumer = "q") {
    const int port = freePort();
    return std::make_unique<Exporter>(
        std::vector<std::string>{"-listen-port", "127.0.0.1:" + std::to_string(port), "-url",
                                 peer.url(), "-username", "u", "-consumer", consumer},
        port, std::map<std::string, std::string>{{"RMQ_PASSWORD", "s3cret"}});
  }
};

TEST_F(ScrapeTest, RecordedPageGivesOneLinePerQueueInListingOrder) {
  ScriptedPeer peer({PeerAnswer::ok(fixture("queues-page.json"))});
  auto exporter = startExporter(peer, "conf");
  HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  const std::string expected = metricLine("CONFUPPER", "rabbit@localhost", 0) +
                               metricLine("conf with space", "rabbit@localhost", 1) +
                               metricLine("conf\\\"quote", "rabbit@localhost", 0) +
                               metricLine("ecallmgr_fs_conferences_shared", "rabbit@localhost", 2) +
                               metricLine("xconfx_\xc3\xa9", "rabbit@localhost", 0);
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");

  ASSERT_EQ(peer.requestCount(), 1u);
  PeerRequest request = peer.requests()[0];
  EXPECT_EQ(request.target, "/api/queues?page=1&name=conf");
  // The password came from RMQ_PASSWORD: "u:s3cret".
  EXPECT_EQ(request.header("Authorization"), "Basic dTpzM2NyZXQ=");
  EXPECT_EQ(exporter->standardOutput(), "");
}

TEST_F(ScrapeTest, WhatEachKindOfAnswerGives) {
  const std::string decodeFailure = "Can not unmarshal JSON\n";
  struct {
    const char* what;
    PeerAnswer answer;
    std::string status;
    std::string body;
    std::string out;
  } cases[] = {
      {"no records", PeerAnswer::ok(R"({"items":[]})"), "200 OK", "", ""},
      {"no items member", PeerAnswer::ok(R"({"page":1})"), "500 Internal Server Error", "", ""},
      {"an empty object", PeerAnswer::ok("{}"), "500 Internal Server Error", "", ""},
      {"null", PeerAnswer::ok("null"), "500 Internal Server Error", "", ""},
      {"an error object", PeerAnswer::ok(R"({"error":"not_found","reason":"Not Found"})"),
       "500 Internal Server Error", "", ""},
      {"a top-level array", PeerAnswer::ok(R"([{"name":"a","node":"n","consumers":1}])"),
       "500 Internal Server Error", "", decodeFailure},
      {"a kind error keeps the other records",
       PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":2.5},)"
                      R"({"name":"b","node":"n","consumers":7}]})"),
       "200 OK", metricLine("b", "n", 7), decodeFailure},
      {"records without counts give no line",
       PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":0},{"name":"b","node":"n"},)"
                      R"({"name":"c","node":"n","consumers":null},)"
                      R"({"name":"d","node":"n","consumers":3}]})"),
       "200 OK", metricLine("a", "n", 0) + metricLine("d", "n", 3), ""},
      {"not one count", PeerAnswer::ok(R"({"items":[{"name":"a","node":"n"},{"name":"b"}]})"),
       "500 Internal Server Error", "", ""},
      {"not JSON at all", PeerAnswer::ok("<html>Bad Gateway</html>"), "500 Internal Server Error",
       "", decodeFailure},
      {"an empty body", PeerAnswer::ok(""), "500 Internal Server Error", "", decodeFailure},
      {"an error status is not decoded",
       [] {
         PeerAnswer a = PeerAnswer::ok(R"({"items":[{"name":"a"}]})");
         a.status = 401;
         return a;
       }(),
       "500 Internal Server Error", "", ""},
      {"a body cut short",
       [] {
         PeerAnswer a = PeerAnswer::ok(R"({"items":[{"name":"a"}]})");
         a.cutAfter = 5;
         return a;
       }(),
       "500 Internal Server Error", "", ""},
      {"gzip",
       [] {
         PeerAnswer a = PeerAnswer::ok(R"({"items":[{"name":"z","node":"n","consumers":1}]})");
         a.gzip = true;
         return a;
       }(),
       "200 OK", metricLine("z", "n", 1), ""},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    auto exporter = startExporter(peer);
    HttpAnswer answer = scrape(exporter->port());
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 " + c.status) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    // Standard output is written by its own writer, a moment after the
    // scrape has queued the line.
    EXPECT_TRUE(eventually([&] { return exporter->standardOutput() == c.out; }))
        << c.what << ": " << exporter->standardOutput();
    EXPECT_TRUE(exporter->running()) << c.what;
  }
}

// Queues of one name on one node live in two virtual hosts: their lines
// carry the virtual host as a third label, over the whole listing (here on
// two pages), so that each keeps its own series; every other line keeps its
// two labels.
TEST_F(ScrapeTest, QueuesOfOneNameInTwoVirtualHostsAreTwoSeries) {
  const auto record = [](const std::string& name, const std::string& node, const std::string& vhost,
                         int consumers) {
    return R"({"name":")" + name + R"(","node":")" + node + R"(","vhost":")" + vhost +
           R"(","consumers":)" + std::to_string(consumers) + "}";
  };
  ScriptedPeer peer([&](const PeerRequest& request) {
    if (request.target.find("page_size=500") == std::string::npos) {
      return PeerAnswer::ok(R"({"items":[],"page_count":2})");
    }
    if (request.target.find("page=1&") != std::string::npos) {
      return PeerAnswer::ok(R"({"page_count":2,"items":[)" + record("conf", "n1", "/", 1) + "," +
                            record("other", "n1", "/", 5) + "," + record("conf", "n2", "/", 7) +
                            "]}");
    }
    return PeerAnswer::ok(R"({"page_count":2,"items":[)" + record("conf", "n1", R"(v\"2)", 2) +
                          "]}");
  });
  auto exporter = startExporter(peer);
  const HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, metricLine("conf", "n1", 1, "/") + metricLine("other", "n1", 5) +
                             metricLine("conf", "n2", 7) + metricLine("conf", "n1", 2, R"(v\"2)"));
  EXPECT_EQ(exporter->standardOutput(), "");
}

// What the scrapes that fail without a listing tell: one line each, naming
// the page's address with its password masked.
TEST_F(ScrapeTest, AScrapeWithoutAListingLogsOneLineNamingTheAddress) {
  struct {
    const char* what;
    std::string body;
    std::string cause;
  } cases[] = {
      {"markup", "<html>Bad Gateway</html>", "the answer is not JSON"},
      {"an error object", R"({"error":"not_found"})",
       "the answer is not a queue listing (no \"items\" array)"},
      {"statistics off", R"({"items":[{"name":"a","node":"n"},{"name":"b","node":"n"}]})",
       "none of the 2 queues listed has a consumer count; are the management plugin's "
       "statistics switched off (management_agent.disable_metrics_collector; try "
       "RMQ_PROMETHEUS_URL=auto, which takes the counts from each node's Prometheus plugin), "
       "or were the queues declared a moment ago?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer({PeerAnswer::ok(c.body)});
    const int port = freePort();
    const std::string url = "http://admin:s3cret@127.0.0.1:" + std::to_string(peer.port());
    auto exporter = startWithoutSystemLog(
        {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", url, "-consumer", "q"}, port);
    if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
    const HttpAnswer answer = scrape(port);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.body, "");
    const std::string expected = "Get \"http://admin:***@127.0.0.1:" + std::to_string(peer.port()) +
                                 "/api/queues?page=1&name=q\": " + c.cause + "\n";
    ASSERT_TRUE(eventually([&] {
      return exporter->standardError().find(expected) != std::string::npos;
    })) << exporter->standardError();
    // The open failure of the system log, then the one line of the scrape.
    EXPECT_EQ(exporter->standardError().find("Get \""), exporter->standardError().rfind("Get \""))
        << exporter->standardError();
    EXPECT_EQ(exporter->standardError().find("s3cret"), std::string::npos);
  }
}

// The lines of `text` that hold `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string one = text.substr(at, end - at);
    if (one.find(part) != std::string::npos) lines.push_back(std::move(one));
  }
  return lines;
}

// A scrape whose -url, or a redirect of whose management API, leads to the
// exporter's own /metrics: the nested request carries the exporter's
// User-Agent and is refused with 500 and one line, without asking the
// broker, and the outer scrape fails on that status as on any other. The
// exporter runs with few descriptors, so that a scrape that recursed would
// soon run out of them (and fail the test) instead of running the machine
// out of threads.
TEST_F(ScrapeTest, AScrapeThatReachesTheExporterItselfIsRefused) {
  for (const bool redirected : {true, false}) {
    SCOPED_TRACE(redirected ? "a redirect" : "-url");
    const int port = freePort();
    const std::string self = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    ScriptedPeer upstream({PeerAnswer::redirect(302, self)});
    const std::string url = redirected ? upstream.url() : self + "?";
    auto exporter = startWithoutSystemLog(
        {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", url, "-consumer", "q"}, port);
    if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
    rlimit descriptors{};
    ASSERT_EQ(::prlimit(exporter->pid(), RLIMIT_NOFILE, nullptr, &descriptors), 0);
    descriptors.rlim_cur = 64;
    ASSERT_EQ(::prlimit(exporter->pid(), RLIMIT_NOFILE, &descriptors, nullptr), 0);

    RawConnection client(port);
    client.send("GET /metrics HTTP/1.1\r\nHost: t\r\nUser-Agent: Prometheus/2.45.0\r\n\r\n");
    const HttpAnswer answer = parseAnswer(client.readAnswer(false, 10s));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(upstream.requestCount(), redirected ? 1u : 0u);

    const std::string failed = redirected ? self : self + "?/api/queues?page=1&name=q";
    const std::string outer = "Get \"" + failed + "\": management API answered status 500";
    ASSERT_TRUE(eventually([&] {
      return exporter->standardError().find(outer) != std::string::npos;
    })) << exporter->standardError();
    const std::string err = exporter->standardError();
    const std::vector<std::string> refused =
        linesWith(err, "scrape: a scrape reached the exporter itself");
    ASSERT_EQ(refused.size(), 1u) << err;
    EXPECT_NE(refused[0].find("scrape: a scrape reached the exporter itself (User-Agent "
                              "\"tavrin-exporter/"),
              std::string::npos)
        << refused[0];
    EXPECT_NE(refused[0].find("\", from 127.0.0.1:"), std::string::npos) << refused[0];
    EXPECT_TRUE(
        refused[0].ends_with("); -url or a redirect of the management API leads back to /metrics"))
        << refused[0];
    // The refusal, then the outer scrape's one line.
    EXPECT_LT(err.find(refused[0]), err.find(outer)) << err;
    EXPECT_EQ(linesWith(err, "Get \"").size(), 1u) << err;
  }
}

// An upstream that ignores paging answers every request with the same first
// page. Served, that page alone would be the listing, at 200; the answer to
// page 2 says it is page 1, and the scrape fails with one line naming it.
TEST_F(ScrapeTest, AnUpstreamThatIgnoresPagingFailsTheScrape) {
  std::string records;
  for (int i = 0; i < 100; ++i) {
    if (i) records += ",";
    records += R"({"name":"q)" + std::to_string(i) + R"(","node":"n","vhost":"/","consumers":1})";
  }
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[)" + records +
                                    R"(],"page":1,"page_count":20,"page_size":100})")});
  const int port = freePort();
  auto exporter = startWithoutSystemLog(
      {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", peer.url(), "-consumer", "q"},
      port);
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  const HttpAnswer answer = scrape(port);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(peer.requestCount(), 3u);
  const std::string expected = "Get \"" + peer.url() +
                               "/api/queues?page=2&page_size=500&name=q\": the answer is page 1, "
                               "not page 2 as asked\n";
  ASSERT_TRUE(eventually([&] {
    return exporter->standardError().find(expected) != std::string::npos;
  })) << exporter->standardError();
  EXPECT_EQ(linesWith(exporter->standardError(), "Get \"").size(), 1u) << exporter->standardError();
  EXPECT_EQ(exporter->standardOutput(), "");
}

TEST_F(ScrapeTest, AUrlThatDoesNotParseIsLoggedWithItsPasswordMasked) {
  const int port = freePort();
  auto exporter =
      startWithoutSystemLog({"-listen-port", "127.0.0.1:" + std::to_string(port), "-url",
                             "http://admin:s3cret@127.0.0.1:bad", "-consumer", "q"},
                            port);
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  HttpAnswer answer = scrape(port);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.body, "");

  const std::string expected =
      "parse \"http://admin:***@127.0.0.1:bad/api/queues?page=1&name=q\": invalid port \":bad\" "
      "after host\n";
  ASSERT_TRUE(eventually([&] {
    return exporter->standardError().find(expected) != std::string::npos;
  })) << exporter->standardError();
  const std::string err = exporter->standardError();
  const std::size_t at = err.find(expected);
  // One whole line after its date and time.
  ASSERT_GE(at, 20u);
  EXPECT_TRUE(at == 20 || err[at - 21] == '\n') << err;
  EXPECT_TRUE(fitsShape(err.substr(at - 20, 20), "9999/99/99 99:99:99 ")) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

TEST_F(ScrapeTest, NothingListeningAnswers500) {
  const int closedPort = freePort();
  const int port = freePort();
  Exporter exporter({"-listen-port", "127.0.0.1:" + std::to_string(port), "-url",
                     "http://127.0.0.1:" + std::to_string(closedPort)},
                    port);
  HttpAnswer answer = scrape(port);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.header("Content-Length"), "0");
  EXPECT_EQ(exporter.standardOutput(), "");
}

TEST_F(ScrapeTest, NestingAtTheLimitDecodesOnAConnectionThread) {
  // 10000 levels in all, the top-level object counted, then one more.
  auto nested = [](int depth) {
    std::string body = "{\"items\":[],\"x\":";
    body += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    return body;
  };
  for (auto [depth, status] : {std::pair{10000, "200 OK"}, {10001, "500 Internal Server Error"}}) {
    ScriptedPeer peer({PeerAnswer::ok(nested(depth))});
    auto exporter = startExporter(peer);
    EXPECT_EQ(scrape(exporter->port()).statusLine, std::string("HTTP/1.1 ") + status) << depth;
    EXPECT_TRUE(exporter->running()) << depth;
  }
}

TEST_F(ScrapeTest, HeadRunsTheScrapeAndAnyMethodOrQueryDoesTheSame) {
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":1}]})")});
  auto exporter = startExporter(peer);
  HttpAnswer head = scrape(exporter->port(), "HEAD");
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(metricLine("a", "n", 1).size()));
  EXPECT_EQ(peer.requestCount(), 1u);
  RawConnection post(exporter->port());
  post.send("POST /metrics?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(parseAnswer(post.readAnswer()).body, metricLine("a", "n", 1));
  EXPECT_EQ(peer.requestCount(), 2u);
}

TEST_F(ScrapeTest, ConcurrentScrapesEachGetOnlyTheirOwnLines) {
  // Every request gets a listing of its own, big enough to be sent chunked,
  // and answers overlap in time.
  std::atomic<int> served{0};
  ScriptedPeer peer([&](const PeerRequest&) {
    const int k = served++;
    std::string body = R"({"items":[)";
    for (int i = 0; i < 60; ++i) {
      if (i) body += ",";
      body += R"({"name":"s)" + std::to_string(k) + "-" + std::to_string(i) +
              R"(","node":"n","consumers":)" + std::to_string(k) + "}";
    }
    body += "]}";
    PeerAnswer a = PeerAnswer::ok(body);
    a.delay = std::chrono::milliseconds(20 * (k % 5));
    return a;
  });
  auto exporter = startExporter(peer);
  constexpr int kScrapers = 8;
  std::vector<std::string> bodies(kScrapers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kScrapers; ++t)
    threads.emplace_back([&, t] {
      HttpAnswer a = scrape(exporter->port());
      bodies[t] = a.chunked ? a.body : "not chunked: " + a.statusLine;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const std::string& body : bodies) {
    // All 60 lines of one listing, none of another.
    const std::string prefix = body.substr(0, body.find('-'));
    std::string k = prefix.substr(prefix.rfind('s') + 1);
    std::string expected;
    for (int i = 0; i < 60; ++i)
      expected += metricLine("s" + k + "-" + std::to_string(i), "n", std::stoll(k));
    EXPECT_EQ(body, expected);
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kScrapers));
}

TEST_F(ScrapeTest, AClientThatLeavesDoesNotStopTheRequest) {
  std::atomic<bool> clientGone{false};
  std::atomic<bool> answered{false};
  ScriptedPeer peer([&](const PeerRequest& request) {
    if (request.connection == 1 && request.indexOnConnection == 1) {
      while (!clientGone) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      answered = true;
      return PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":1}]})");
    }
    return PeerAnswer::ok(R"({"items":[]})");
  });
  auto exporter = startExporter(peer);
  {
    RawConnection leaving(exporter->port());
    leaving.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.requestCount() == 1; }));
  }  // the scraping client is gone before the answer
  clientGone = true;
  while (!answered) std::this_thread::sleep_for(5ms);
  // Time for the exporter to read the short answer and pool its connection.
  std::this_thread::sleep_for(300ms);
  // The next scrape finds the broker connection back in the pool: the first
  // scrape read its answer to the end and released it.
  HttpAnswer next = scrape(exporter->port());
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(peer.requestCount(), 2u);
  EXPECT_EQ(peer.connectionCount(), 1);
  EXPECT_TRUE(exporter->running());
}

// A broker that accepts the request and never answers.
class HeldScrapeTest : public ScrapeTest {
 protected:
  void SetUp() override {
    // The first scrape's answer closes its connection, so that nothing is
    // pooled and the idle state is the same before and after a held one.
    peer_ = std::make_unique<ScriptedPeer>([this](const PeerRequest&) {
      PeerAnswer answer = PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":1}]})");
      answer.headers.emplace_back("Connection", "close");
      answer.closeAfter = true;
      answer.hang = holding_;
      return answer;
    });
    exporter_ = startExporter(*peer_);
    ASSERT_EQ(scrape(exporter_->port()).body, metricLine("a", "n", 1));
    idle_ = settledCounts(exporter_->pid());
    holding_ = true;
  }

  // Threads and descriptors come back to their idle counts.
  void expectIdleAgain() {
    EXPECT_TRUE(eventually([&] { return threadsOf(exporter_->pid()) == idle_.threads; }))
        << threadsOf(exporter_->pid()) << " threads, " << idle_.threads << " when idle";
    EXPECT_TRUE(eventually([&] {
      const Descriptors now = descriptorsOf(exporter_->pid());
      return now.open.size() == idle_.descriptors.open.size() &&
             now.sockets == idle_.descriptors.sockets;
    })) << descriptorsOf(exporter_->pid()).open.size()
        << " descriptors (" << descriptorsOf(exporter_->pid()).sockets << " sockets), "
        << idle_.descriptors.open.size() << " (" << idle_.descriptors.sockets
        << " sockets) when idle";
  }

  std::atomic<bool> holding_{false};
  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<Exporter> exporter_;
  ProcessCounts idle_;
};

TEST_F(HeldScrapeTest, TheScrapersTimeoutEndsTheWaitWith500) {
  const auto start = std::chrono::steady_clock::now();
  std::string raw;
  {
    RawConnection c(exporter_->port());
    c.send("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n");
    raw = c.readAnswer(false, 10s);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const HttpAnswer answer = parseAnswer(raw);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.header("Content-Length"), "0");
  // Half a second before the scraper's own timeout of 1 s; loosely, as a
  // check of the behaviour and not of its timing.
  EXPECT_GE(took, 400ms);
  EXPECT_LE(took, 2s);
  // The broker connection was closed, not left waiting or pooled.
  EXPECT_TRUE(peer_->waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
  expectIdleAgain();
  EXPECT_EQ(exporter_->standardOutput(), "");
  EXPECT_TRUE(exporter_->running());
}

// The scraper's time counts from the arrival of the request, not from when
// the exporter comes to serve it: a scrape pipelined behind a held one
// arrived with it, so its time has run out by the time the held one gives
// up, and it ends at once without asking the broker.
TEST_F(HeldScrapeTest, APipelinedScrapeHasOnlyWhatIsLeftOfItsTime) {
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n";
  RawConnection c(exporter_->port());
  ASSERT_TRUE(c.send(request + request));  // one write: both arrive together
  for (const char* which : {"the held scrape", "the one behind it"}) {
    const HttpAnswer answer = parseAnswer(c.readAnswer(false, 10s));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error") << which;
    EXPECT_EQ(answer.body, "") << which;
  }
  EXPECT_EQ(peer_->requestCount(), 2u) << "the scrape behind the held one asked the broker";
  // The connection serves on.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
}

TEST_F(HeldScrapeTest, WithoutTheHeaderTheScrapeWaitsForTheBroker) {
  {
    // A timeout that is not a positive number is no timeout.
    RawConnection c(exporter_->port());
    c.send("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Prometheus-Scrape-Timeout-Seconds: 0\r\n\r\n");
    ASSERT_TRUE(peer_->waitUntil([](const ScriptedPeer& p) { return p.requestCount() == 2; }));
    // Still pending after one and a half seconds: no answer, no end.
    pollfd p{c.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1500), 0);
    EXPECT_EQ(peer_->closedWhileHeld(), 0);
    // The broker going away ends it.
    peer_->stop();
    EXPECT_EQ(parseAnswer(c.readAnswer(false, 10s)).statusLine,
              "HTTP/1.1 500 Internal Server Error");
  }
  expectIdleAgain();
}

}  // namespace
