// Which proxy carries a request, from the proxy variables of the environment;
// and requests through a proxy, as the proxy receives them.

#include "scrape/environment/proxy_choice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::ScriptedPeer;

std::string choose(const ProxyEnvironment& environment, const std::string& address) {
  const ProxySettings settings(environment);
  const Result<RequestAddress> parsed = parseAddress(address);
  EXPECT_TRUE(parsed) << address;
  if (!parsed) return "unparsed";
  const ProxyChoice choice = chooseProxy(settings, *parsed);
  if (!choice) return "refused: " + choice.error().text;
  if (!*choice) return "direct";
  return proxyForCurl(**choice);
}

TEST(ProxyChoice, Table) {
  const std::string http = "http://proxy:3128";
  struct {
    ProxyEnvironment environment;
    std::string address;
    std::string chosen;
  } cases[] = {
      // Each scheme has its own proxy.
      {{"", http, "", ""}, "http://broker:15672/api", "http://proxy:3128"},
      {{"", http, "", ""}, "https://broker/api", "direct"},
      {{"https://sp:8443", "", "", ""}, "https://broker/api", "https://sp:8443"},
      {{"https://sp:8443", "", "", ""}, "http://broker/api", "direct"},
      {{"", "", "", ""}, "http://broker/api", "direct"},
      // Loopback and localhost never go through a proxy.
      {{"", http, "", ""}, "http://127.0.0.1:15672/api", "direct"},
      {{"", http, "", ""}, "http://127.200.3.4/api", "direct"},
      {{"", http, "", ""}, "http://[::1]:15672/api", "direct"},
      {{"", http, "", ""}, "http://[::ffff:127.0.0.1]/api", "direct"},
      {{"", http, "", ""}, "http://localhost:15672/api", "direct"},
      {{"", http, "", ""}, "http://LOCALHOST/api", "http://proxy:3128"},
      {{"", http, "", ""}, "http://128.0.0.1/api", "http://proxy:3128"},
      // Proxy values: a scheme of their own, or host and port of an HTTP proxy.
      {{"", "proxy:3128", "", ""}, "http://b/api", "http://proxy:3128"},
      {{"", "10.0.0.1:3128", "", ""}, "http://b/api", "http://10.0.0.1:3128"},
      {{"", "proxy", "", ""}, "http://b/api", "http://proxy:80"},
      {{"https://sp", "", "", ""}, "https://b/api", "https://sp:443"},
      {{"socks5://s", "", "", ""}, "https://b/api", "socks5h://s:1080"},
      {{"", "socks5://s:9050", "", ""}, "http://b/api", "socks5h://s:9050"},
      {{"", "http://u%40x:p%3Aw@proxy:1", "", ""}, "http://b/api", "http://u%40x:p%3Aw@proxy:1"},
      {{"", "http://[::2]:1", "", ""}, "http://b/api", "http://[::2]:1"},
      {{"", "HTTP://Proxy:1", "", ""}, "http://b/api", "http://Proxy:1"},
      {{"", "pu:pw@proxy:1", "", ""}, "http://b/api", "http://pu:pw@proxy:1"},
      // A value that names no usable proxy fails every request that needs
      // it, its password masked; requests that need no proxy go on.
      {{"", "http://pu:Proxy%zzS3cret@127.0.0.1:1", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http://pu:***@127.0.0.1:1\": invalid URL "
       "escape in password"},
      {{"", "ftp://proxy:21", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"ftp://proxy:21\": unsupported proxy scheme "
       "\"ftp\""},
      {{"", "http://proxy:x", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http://proxy:x\": invalid port \":x\" after "
       "host"},
      {{"", "pu:pw@proxy:x", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"pu:***@proxy:x\": invalid port \":x\" after "
       "host"},
      {{"", "%zz", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"%zz\": invalid URL escape \"%zz\""},
      {{"", "proxy\n:1", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"proxy\\n:1\": invalid control character in "
       "URL"},
      {{"", "http://:1", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http://:1\": no host in proxy address"},
      // A port is a decimal number from 1 to 65535, checked here rather than
      // by the HTTP client library, whose message would show the password.
      {{"", "http://pu:PxSecr3t@127.0.0.1:99999", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http://pu:***@127.0.0.1:99999\": invalid port "
       "\":99999\" after host"},
      {{"", "pu:pw@proxy:65536", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"pu:***@proxy:65536\": invalid port \":65536\" "
       "after host"},
      {{"", "http://proxy:0", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http://proxy:0\": invalid port \":0\" after "
       "host"},
      {{"", "http://proxy:000000000000000000000", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http://proxy:000000000000000000000\": invalid "
       "port \":000000000000000000000\" after host"},
      {{"", "http://proxy:65535", "", ""}, "http://b/api", "http://proxy:65535"},
      {{"", "http://proxy:0000000000000000003128", "", ""},
       "http://b/api",
       "http://proxy:0000000000000000003128"},
      {{"", "http://proxy:", "", ""}, "http://b/api", "http://proxy:80"},
      // Mistyped values: the password masked all the same.
      {{"", " http://pu:pw@127.0.0.1:3128", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\" http://pu:***@127.0.0.1:3128\": invalid "
       "character \" \" in host name"},
      {{"", "http:///pu:pw@127.0.0.1:3128", "", ""},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"http:///pu:***@127.0.0.1:3128\": no host in "
       "proxy address"},
      {{"socks4://s:1", "", "", ""},
       "https://b/api",
       "refused: invalid proxy setting HTTPS_PROXY=\"socks4://s:1\": unsupported proxy scheme "
       "\"socks4\""},
      {{"", "%zz", "", ""}, "https://b/api", "direct"},
      {{"%zz", http, "", ""}, "http://b/api", "http://proxy:3128"},
      {{"", "%zz", "", ""}, "http://127.0.0.1:15672/api", "direct"},
      {{"", "%zz", "", ""}, "http://localhost/api", "direct"},
      {{"", "%zz", "b", ""}, "http://b/api", "direct"},
      {{"", "%zz", "", "GET"},
       "http://b/api",
       "refused: invalid proxy setting HTTP_PROXY=\"%zz\": invalid URL escape \"%zz\""},
      // NO_PROXY: names match themselves and their subdomains.
      {{"", http, "example.com", ""}, "http://example.com/api", "direct"},
      {{"", http, "example.com", ""}, "http://sub.example.com/api", "direct"},
      {{"", http, "example.com", ""}, "http://notexample.com/api", "http://proxy:3128"},
      {{"", http, ".example.com", ""}, "http://example.com/api", "http://proxy:3128"},
      {{"", http, ".example.com", ""}, "http://a.example.com/api", "direct"},
      {{"", http, "*.example.com", ""}, "http://example.com/api", "http://proxy:3128"},
      {{"", http, "*.example.com", ""}, "http://a.b.example.com/api", "direct"},
      {{"", http, " Example.COM ,", ""}, "http://EXAMPLE.com/api", "direct"},
      {{"", http, "a.org,, example.com", ""}, "http://example.com/api", "direct"},
      {{"", http, "*", ""}, "http://anything/api", "direct"},
      {{"", http, "x.org,*", ""}, "http://anything/api", "direct"},
      // Ports: an entry with a port matches that port only; the request's
      // port is its own or the scheme's.
      {{"", http, "example.com:8080", ""}, "http://example.com:8080/api", "direct"},
      {{"", http, "example.com:8080", ""}, "http://example.com/api", "http://proxy:3128"},
      {{"", http, "example.com:80", ""}, "http://example.com/api", "direct"},
      {{"https://sp:1", "", "example.com:443", ""}, "https://example.com/api", "direct"},
      {{"", http, "10.1.2.3:15672", ""}, "http://10.1.2.3:15672/api", "direct"},
      {{"", http, "10.1.2.3:15672", ""}, "http://10.1.2.3:15673/api", "http://proxy:3128"},
      {{"", http, "[2001:db8::1]:80", ""}, "http://[2001:db8::1]/api", "direct"},
      {{"", http, ":80", ""}, "http://b/api", "http://proxy:3128"},
      // Addresses and ranges.
      {{"", http, "10.1.2.3", ""}, "http://10.1.2.3:9/api", "direct"},
      {{"", http, "10.1.2.3", ""}, "http://10.1.2.4/api", "http://proxy:3128"},
      {{"", http, "2001:db8::1", ""}, "http://[2001:db8:0::1]/api", "direct"},
      {{"", http, "10.0.0.0/8", ""}, "http://10.200.1.1:1/api", "direct"},
      {{"", http, "10.0.0.0/8", ""}, "http://11.0.0.1/api", "http://proxy:3128"},
      {{"", http, "192.168.1.128/25", ""}, "http://192.168.1.200/api", "direct"},
      {{"", http, "192.168.1.128/25", ""}, "http://192.168.1.127/api", "http://proxy:3128"},
      {{"", http, "2001:db8::/32", ""}, "http://[2001:db8:ffff::5]/api", "direct"},
      {{"", http, "2001:db8::/32", ""}, "http://[2001:db9::5]/api", "http://proxy:3128"},
      {{"", http, "::/0", ""}, "http://10.0.0.1/api", "http://proxy:3128"},
      {{"", http, "0.0.0.0/0", ""}, "http://10.0.0.1/api", "direct"},
      // A range does not name a host; a name does not match an address.
      {{"", http, "10.0.0.0/8", ""}, "http://ten.example/api", "http://proxy:3128"},
      // Under CGI an HTTP proxy for http addresses is refused, loopback or not.
      {{"", http, "", "GET"},
       "http://127.0.0.1:15672/api",
       "refused: refusing to use HTTP_PROXY value in CGI environment"},
      {{"", http, "*", "POST"},
       "http://b/api",
       "refused: refusing to use HTTP_PROXY value in CGI environment"},
      {{"https://sp:1", "", "", "GET"}, "https://b/api", "https://sp:1"},
      {{"", "", "", "GET"}, "http://b/api", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose(c.environment, c.address), c.chosen)
        << "https=" << c.environment.httpsProxy << " http=" << c.environment.httpProxy
        << " no=" << c.environment.noProxy << " cgi=" << c.environment.requestMethod << " -> "
        << c.address;
  }
}

TEST(ProxyChoice, ReadsTheFirstNonEmptySpelling) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
                         "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};
  std::vector<Saved> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? value : "", value != nullptr});
  }

  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", "lower:1", 1);
  ::setenv("HTTP_PROXY", "upper:2", 1);
  ::setenv("http_proxy", "lower:2", 1);
  ::unsetenv("NO_PROXY");
  ::setenv("no_proxy", "x.org", 1);
  ::setenv("REQUEST_METHOD", "HEAD", 1);
  const ProxyEnvironment environment = ProxyEnvironment::fromProcess();
  EXPECT_EQ(environment.httpsProxy, "lower:1");
  EXPECT_EQ(environment.httpsProxyVariable, "https_proxy");
  EXPECT_EQ(environment.httpProxy, "upper:2");
  EXPECT_EQ(environment.httpProxyVariable, "HTTP_PROXY");
  EXPECT_EQ(environment.noProxy, "x.org");
  EXPECT_EQ(environment.requestMethod, "HEAD");

  for (const Saved& s : saved) {
    if (s.set) {
      ::setenv(s.name, s.value.c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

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

TEST(ManagementApiProxy, AProxyTheClientLibraryCannotUseIsNamedWithItsPasswordMasked) {
  // A host the HTTP client library refuses: its message quotes the proxy
  // whole, and a password too short for the diagnostic log's scrub would
  // show but for the masking.
  DiagnosticLog log;
  ManagementTransport transport(log, through({"", "http://pu:pw@a<b:3128", "", ""}));
  const std::string address = makeUri("http://broker.example:15672", "q");
  const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
  EXPECT_EQ(reached(outcome), Reached::SendFailed);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().text.find("'http://pu:***@a<b:3128'"), std::string::npos)
      << outcome.error().text;
  EXPECT_EQ(outcome.error().text.find(":pw@"), std::string::npos) << outcome.error().text;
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
