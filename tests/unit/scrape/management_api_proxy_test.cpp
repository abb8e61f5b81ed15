// Requests through a proxy, as the proxy receives them.

#include <gtest/gtest.h>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::ScriptedPeer;

TransportSettings through(const ProxyEnvironment& environment) {
  TransportSettings settings;
  settings.proxyEnvironment = [environment] { return environment; };
  return settings;
}

TEST(ManagementApiProxy, AnHttpProxyGetsTheWholeAddressOnItsRequestLine) {
  ScriptedPeer proxy({PeerAnswer::ok("{\"items\":[]}")});
  DiagnosticLog log;
  ManagementTransport transport(
      log, through({"", "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port()), "", ""}));
  const FetchOutcome outcome = fetch(makeUri("http://bob:secret@broker.example:15672", "my conf"),
                                     "user", "kelvoq", &transport);
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->body, "{\"items\":[]}");
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].raw,
            "GET http://broker.example:15672/api/queues?page=1&name=my%20conf HTTP/1.1\r\n"
            "Host: broker.example:15672\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n"
            "User-Agent: tavrin-exporter/1.0\r\n"
            "Accept-Encoding: gzip\r\n"
            "Authorization: Basic dXNlcjprZWx2b3E=\r\n\r\n");

  // The proxy's connection is kept for the next request through it.
  ASSERT_EQ(
      reached(fetch(makeUri("http://broker.example:15672", "q"), "user", "kelvoq", &transport)),
      Reached::Answered);
  EXPECT_EQ(proxy.connectionCount(), 1);
}

TEST(ManagementApiProxy, AnHttpsAddressIsTunnelledWithConnect) {
  PeerAnswer refused;
  refused.status = 403;
  refused.body = "no";
  ScriptedPeer proxy({refused});
  DiagnosticLog log;
  ManagementTransport transport(log,
                                through({"127.0.0.1:" + std::to_string(proxy.port()), "", "", ""}));
  const std::string address = makeUri("https://broker.example", "q");
  const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
  EXPECT_EQ(reached(outcome), Reached::SendFailed);
  ASSERT_EQ(proxy.requestCount(), 1u);
  // Nothing of the request itself reaches the proxy.
  EXPECT_EQ(proxy.requests()[0].raw,
            "CONNECT broker.example:443 HTTP/1.1\r\nHost: broker.example:443\r\n"
            "User-Agent: tavrin-exporter/1.0\r\n\r\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text.substr(0, address.size() + 8), "Get \"" + address + "\": ");
}

TEST(ManagementApiProxy, LoopbackAndNoProxyGoStraight) {
  ScriptedPeer broker({PeerAnswer::ok("direct")});
  ScriptedPeer proxy({PeerAnswer::ok("via proxy")});
  const std::string proxyUrl = proxy.url();
  DiagnosticLog log;
  ManagementTransport transport(log, through({proxyUrl, proxyUrl, "", ""}));
  EXPECT_EQ(fetch(makeUri(broker.url(), "q"), "u", "p", &transport).value().body, "direct");
  const std::string viaLocalhost = "http://localhost:" + std::to_string(broker.port());
  EXPECT_EQ(fetch(makeUri(viaLocalhost, "q"), "u", "p", &transport).value().body, "direct");
  EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST(ManagementApiProxy, UnderCgiAnHttpProxyIsRefused) {
  ScriptedPeer broker({PeerAnswer::ok("direct")});
  DiagnosticLog log;
  ManagementTransport transport(log, through({"", "http://proxy.example:3128", "", "GET"}));
  const std::string address = makeUri(broker.url(), "q");
  const FetchOutcome outcome = fetch(address, "u", "p", &transport);
  EXPECT_EQ(reached(outcome), Reached::SendFailed);
  EXPECT_EQ(outcome.error().text,
            "Get \"" + address + "\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(broker.requestCount(), 0u);
}

TEST(ManagementApiProxy, TheEnvironmentIsReadOnceAtTheFirstRequest) {
  int reads = 0;
  TransportSettings settings;
  settings.proxyEnvironment = [&reads] {
    ++reads;
    return ProxyEnvironment{};
  };
  DiagnosticLog log;
  ManagementTransport transport(log, settings);
  EXPECT_EQ(reads, 0);
  ScriptedPeer broker({PeerAnswer::ok("x")});
  for (int i = 0; i < 3; ++i) fetch(makeUri(broker.url(), "q"), "u", "p", &transport);
  EXPECT_EQ(reads, 1);
}

}  // namespace
