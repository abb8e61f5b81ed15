// The scrape's handler: it asks for the listing its settings name, and when
// memory runs out after the listing was read, writing its lines fails the
// scrape with 500 when nothing has gone out, and gives up a begun answer
// otherwise, with one line in the log; no exception leaves the handler.

#include "scrape/metrics_handler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "captured_log.hpp"
#include "diag/diagnostic_log.hpp"
#include "scrape/transport/management_transport.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::CapturedLog;
using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::ScriptedPeer;

// A response writer whose `failAt`-th write cannot get memory, after
// calling `beforeFailing`. What it took counts as gone out once it passes
// the 2,048-byte answer buffer.
class StarvedWriter final : public ResponseWriter {
 public:
  // `failAt` 0: every write gets its memory.
  explicit StarvedWriter(int failAt, std::function<void()> beforeFailing = {})
      : failAt_(failAt), beforeFailing_(std::move(beforeFailing)) {}
  WriteResult write(std::string_view bytes) override {
    if (++writes_ == failAt_) {
      if (beforeFailing_) beforeFailing_();
      throw std::bad_alloc();
    }
    taken += bytes;
    return {bytes.size(), std::nullopt};
  }
  void setStatus(int code) override { status = code; }
  void setHeader(std::string, std::string) override {}
  bool abandon() override {
    abandoned = true;
    if (taken.size() > 2048) return false;
    taken.clear();
    return true;
  }

  std::string taken;
  int status = 200;
  bool abandoned = false;

 private:
  int failAt_;
  std::function<void()> beforeFailing_;
  int writes_ = 0;
};

TEST(MetricsHandler, RunningOutOfMemoryWhileWritingFailsTheScrape) {
  std::string records;
  for (int i = 0; i < 60; ++i) {
    if (i) records += ",";
    records += R"({"name":"queue_)" + std::to_string(i) + R"(","node":"n","consumers":1})";
  }
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[)" + records + "]}")});
  DiagnosticLog log;
  ManagementTransport transport(log);
  const MetricsHandler handler({{peer.url(), "queue", "user", "kelvoq"}, "exporter"}, transport,
                               log);
  struct {
    const char* what;
    int failAt;
    int status;
    bool keptLines;
  } cases[] = {
      {"the first line", 1, 500, false},
      {"after 2,048 bytes went out", 40, 200, true},
  };
  for (const auto& c : cases) {
    // The scrape has pointed the log at this machine's system log by the
    // time it writes; the writer points it at the test's own destination
    // just before it fails, so that the line is read where the handler
    // writes it (see C-out-of-memory-line).
    const auto told = std::make_shared<CapturedLog>();
    StarvedWriter writer(c.failAt, [&] { log.setLogDestination(told); });
    handler(writer, IncomingRequest{});
    EXPECT_TRUE(writer.abandoned) << c.what;
    EXPECT_EQ(writer.status, c.status) << c.what;
    EXPECT_EQ(!writer.taken.empty(), c.keptLines) << c.what;
    const std::vector<std::string> lines = told->lines();
    ASSERT_EQ(lines.size(), 1u) << c.what << ": " << told->text();
    ASSERT_GE(lines[0].size(), 20u);
    EXPECT_EQ(lines[0].substr(20), "scrape: out of memory\n") << c.what;
  }
}

TEST(MetricsHandler, AsksForTheListingItsSettingsName) {
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[{"name":"conf_1","node":"n","consumers":2}]})")});
  DiagnosticLog log;
  ManagementTransport transport(log);
  const MetricsHandler handler({{peer.url() + "/mgmt", "conf", "admin", "s3cret"}, "exporter"},
                               transport, log);
  StarvedWriter writer(0);
  handler(writer, IncomingRequest{});
  EXPECT_EQ(writer.status, 200);
  EXPECT_NE(writer.taken.find("conf_1"), std::string::npos) << writer.taken;
  ASSERT_EQ(peer.requestCount(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/mgmt/api/queues?page=1&name=conf");
  // "admin:s3cret" in base64.
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Basic YWRtaW46czNjcmV0");
}

// A request that carries an exporter's own User-Agent is a scrape that came
// back to the exporter (through -url or a redirect): it is answered 500 and
// the broker is not asked. The product token is matched as the exporter
// writes it, in a field named in any letter case; every other client is
// served.
TEST(MetricsHandler, AScrapeFromAnExporterIsRefusedWithoutAskingTheBroker) {
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[{"name":"q1","node":"n","consumers":2}]})")});
  DiagnosticLog log;
  ManagementTransport transport(log);
  const MetricsHandler handler({{peer.url(), "q", "user", "kelvoq"}, "exporter"}, transport, log);
  struct {
    std::string name;
    std::string value;
    bool refused;
  } cases[] = {
      {"User-Agent", "tavrin-exporter/1.0", true},
      {"user-agent", "tavrin-exporter/0.9", true},
      {"USER-AGENT", " \ttavrin-exporter/2.0 (behind a proxy) ", true},
      {"User-Agent", "tavrin-exporter/", true},
      {"User-Agent", "Prometheus/2.45.0", false},
      {"User-Agent", "curl/7.88.1", false},
      {"User-Agent", "Tavrin-Exporter/1.0", false},
      {"User-Agent", "tavrin-exporter", false},
      {"User-Agent", "not-tavrin-exporter/1.0", false},
      {"User-Agent", "Prometheus/2.45.0 tavrin-exporter/1.0", false},
      {"X-User-Agent", "tavrin-exporter/1.0", false},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    IncomingRequest request;
    request.method = "GET";
    request.path = "/metrics";
    request.headers = {{"Host", "t"}, {c.name, c.value}};
    request.remoteAddress = "127.0.0.1:40000";
    StarvedWriter writer(0);
    handler(writer, request);
    if (!c.refused) ++asked;
    EXPECT_EQ(peer.requestCount(), asked);
    EXPECT_EQ(writer.status, c.refused ? 500 : 200);
    EXPECT_EQ(writer.taken.empty(), c.refused) << writer.taken;
  }
  // Any one of several User-Agent fields.
  IncomingRequest twice;
  twice.headers = {{"User-Agent", "Prometheus/2.45.0"}, {"User-Agent", "tavrin-exporter/1.0"}};
  StarvedWriter writer(0);
  handler(writer, twice);
  EXPECT_EQ(writer.status, 500);
  EXPECT_EQ(peer.requestCount(), asked);
}

}  // namespace
