// What a scrape's diagnostic lines meet on their way out: the secrets that an
// address or a proxy setting holds. The exporter runs in a mount namespace of
// its own, with no system log.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

std::string scrapeRequest(const std::string& extra = "") {
  return "GET /metrics HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

HttpAnswer scrape(int port, std::chrono::milliseconds limit = 10s) {
  RawConnection c(port);
  c.send(scrapeRequest());
  return parseAnswer(c.readAnswer(false, limit));
}

std::vector<std::string> exporterArgs(int port, const std::string& url) {
  return {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", url, "-consumer", "q"};
}

const std::string kFailed = "HTTP/1.1 500 Internal Server Error";
constexpr const char* kNoNamespace =
    "this machine lets the test make no mount namespace (or has no /dev/log to stand in for)";

// The lines of standard error once `part` has shown there; fails when it
// does not within a few seconds.
std::string standardErrorHolding(Exporter& exporter, const std::string& part) {
  EXPECT_TRUE(eventually([&] { return exporter.standardError().find(part) != std::string::npos; }))
      << exporter.standardError();
  return exporter.standardError();
}

TEST(ScrapeDiagnostics, AProxySettingThatCannotBeReadFailsTheScrapesThatNeedIt) {
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://pu:Proxy%zzS3cret@127.0.0.1:1"}, {"http_proxy", ""}};
  const int port = freePort();
  auto exporter =
      startWithoutSystemLog(exporterArgs(port, "http://broker.invalid:15672"), port, env);
  if (!exporter) GTEST_SKIP() << kNoNamespace;
  EXPECT_EQ(scrape(port).statusLine, kFailed);
  const std::string line =
      "Get \"http://broker.invalid:15672/api/queues?page=1&name=q\": invalid proxy setting "
      "HTTP_PROXY=\"http://pu:***@127.0.0.1:1\": invalid URL escape in password\n";
  const std::string err = standardErrorHolding(*exporter, line);
  EXPECT_EQ(err.find("S3cret"), std::string::npos) << err;
  EXPECT_EQ(err.find("resolve"), std::string::npos) << "no attempt without the proxy: " << err;

  // The broker on the loopback address is never proxied: it is reached as
  // ever.
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":3}]})")});
  const int direct = freePort();
  Exporter reached(exporterArgs(direct, peer.url()), direct, env);
  const HttpAnswer answer = scrape(direct);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body,
            "ecallmgr_fs_conferences_shared{conference_name=\"a\", node_name=\"n\"} 3\n");
}

TEST(ScrapeDiagnostics, APasswordInAnAddressWithoutSlashesIsMasked) {
  const struct {
    std::string url;
    std::string line;
  } cases[] = {
      {"user:Secr3tX@127.0.0.1:18801",
       "Get \"user:***@127.0.0.1:18801/api/queues?page=1&name=q\": unsupported protocol scheme "
       "\"user\"\n"},
      {"http:user:Secr3tX@host",
       "Get \"http:user:***@host/api/queues?page=1&name=q\": http: no Host in request URL\n"},
  };
  for (const auto& c : cases) {
    const int port = freePort();
    auto exporter = startWithoutSystemLog(exporterArgs(port, c.url), port);
    if (!exporter) GTEST_SKIP() << kNoNamespace;
    EXPECT_EQ(scrape(port).statusLine, kFailed) << c.url;
    const std::string err = standardErrorHolding(*exporter, c.line);
    EXPECT_EQ(err.find("Secr3tX"), std::string::npos) << err;
  }
}

}  // namespace
