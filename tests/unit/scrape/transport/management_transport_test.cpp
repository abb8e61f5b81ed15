// What the broker receives, and the errors of sending.

#include <gtest/gtest.h>

#include <future>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::ScriptedPeer;

// Builds the full text of a request, header order and closing blank line included, so comparing it
// with the raw bytes catches an added, missing or reordered header. The host must carry the port,
// and the authorization must carry its scheme word.
std::string expectedRequest(const std::string& target, const std::string& host,
                            const std::string& authorization) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: tavrin-exporter/1.0\r\nAccept-Encoding: gzip\r\nAuthorization: " +
         authorization + "\r\n\r\n";
}

// No credentials are passed here, and the Authorization value expected is the one the next test
// expects for "user" and "kelvoq".
TEST(ManagementApiRequest, DefaultShapedRequestByteForByte) {
  ScriptedPeer peer({PeerAnswer::ok("{\"items\":[]}")});
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "ecallmgr_fs_conferences_shared"));
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body, "{\"items\":[]}");
  // An assertion rather than an expectation, since indexing an empty list of requests below would
  // be undefined.
  ASSERT_EQ(peer.requestCount(), 1u);
  EXPECT_EQ(peer.requests()[0].raw,
            expectedRequest("/api/queues?page=1&name=ecallmgr_fs_conferences_shared",
                            "127.0.0.1:" + std::to_string(peer.port()), "Basic dXNlcjprZWx2b3E="));
}

// The url and the consumer are joined without being tidied: "/mgmt" gives "/mgmt/api/queues", a
// trailing slash gives "//api/queues", and "a&b=c" goes out unescaped, so it reads as a second
// query parameter. A fragment is cut off before sending.
TEST(ManagementApiRequest, OddOptionsAreSentAsBuilt) {
  ScriptedPeer peer({PeerAnswer::ok("[]")});
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  struct {
    std::string url, consumer, username, password;
    std::string target, authorization;
  } cases[] = {
      {peer.url() + "/", "q", "user", "kelvoq", "//api/queues?page=1&name=q",
       "Basic dXNlcjprZWx2b3E="},
      {peer.url() + "/mgmt", "q", "user", "kelvoq", "/mgmt/api/queues?page=1&name=q",
       "Basic dXNlcjprZWx2b3E="},
      {peer.url(), "a&b=c", "user", "kelvoq", "/api/queues?page=1&name=a&b=c",
       "Basic dXNlcjprZWx2b3E="},
      {peer.url(), "%41", "user", "kelvoq", "/api/queues?page=1&name=%41",
       "Basic dXNlcjprZWx2b3E="},
      {peer.url(), "conf#fragment", "user", "kelvoq", "/api/queues?page=1&name=conf",
       "Basic dXNlcjprZWx2b3E="},
      // A space would break the request line: it travels as %20.
      {peer.url(), "my conf", "user", "kelvoq", "/api/queues?page=1&name=my%20conf",
       "Basic dXNlcjprZWx2b3E="},
      {peer.url(), "", "user", "kelvoq", "/api/queues?page=1&name=", "Basic dXNlcjprZWx2b3E="},
      {peer.url(), "\"<{|}>\"\xc3\xa9", "user", "kelvoq",
       "/api/queues?page=1&name=\"<{|}>\"\xc3\xa9", "Basic dXNlcjprZWx2b3E="},
      {peer.url(), "q", "", "", "/api/queues?page=1&name=q", "Basic Og=="},
      // Credentials in the url are neither used nor sent.
      {"http://bob:secret@" + host, "q", "user", "kelvoq", "/api/queues?page=1&name=q",
       "Basic dXNlcjprZWx2b3E="},
      {"HTTP://" + host, "q", "user", "kelvoq", "/api/queues?page=1&name=q",
       "Basic dXNlcjprZWx2b3E="},
  };
  // One peer serves all the cases, so its request count keeps growing. Expecting 1 after the first
  // case, 2 after the second and so on proves that each fetch sent exactly one request, and that
  // the last one recorded belongs to the case at hand.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const FetchOutcome outcome = fetch(makeUri(c.url, c.consumer), c.username, c.password);
    ASSERT_EQ(reached(outcome), Reached::Answered)
        << c.url << " " << c.consumer << ": " << describe(outcome);
    ASSERT_EQ(peer.requestCount(), ++sent);
    EXPECT_EQ(peer.requests().back().raw, expectedRequest(c.target, host, c.authorization))
        << c.url << " " << c.consumer;
  }
}

TEST(ManagementApiRequest, SendingFailsWithTheOperationTheAddressAndTheCause) {
  // Only the last case gets as far as connecting, and it needs nothing to be listening on this
  // port. The others expect an error about the scheme or the host.
  const int closedPort = tavrin::testing_support::freePort();
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  const std::string path = "/api/queues?page=1&name=q";
  struct {
    // What fetch is given, password included. The shown form differs where a password becomes ***
    // or a quote gains a backslash: bob:secret with the name a"b is shown as bob:*** and a\"b.
    std::string address;
    std::string shown;  // the address as the text names it
    std::string cause;  // the whole cause, or its beginning when it ends in "..."
  } cases[] = {
      {makeUri("", "q"), path, "unsupported protocol scheme \"\""},
      {makeUri("localhost:15672", "q"), "localhost:15672" + path,
       "unsupported protocol scheme \"localhost\""},
      {makeUri("ftp://" + closed, "q"), "ftp://" + closed + path,
       "unsupported protocol scheme \"ftp\""},
      {makeUri("http://", "q"), "http://" + path, "http: no Host in request URL"},
      // Addresses without "//" whose user information still holds a password.
      {makeUri("user:Secr3tX@" + closed, "q"), "user:***@" + closed + path,
       "unsupported protocol scheme \"user\""},
      {makeUri("http:user:Secr3tX@host", "q"), "http:user:***@host" + path,
       "http: no Host in request URL"},
      {makeUri("http://bob:secret@" + closed, "a\"b"),
       "http://bob:***@" + closed + "/api/queues?page=1&name=a\\\"b",
       "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort) + "..."},
  };
  for (const auto& c : cases) expectSendFailure(fetch(c.address), c.shown, c.cause, c.address);
}

// A 401 must come back as Answered with its status and body intact, not as a send failure, so that
// the caller can tell a refusing broker from an unreachable one.
TEST(ManagementApiRequest, AnErrorStatusIsAnAnswerLikeAnyOther) {
  PeerAnswer unauthorized;
  unauthorized.status = 401;
  unauthorized.headers = {{"Content-Type", "application/json"},
                          {"WWW-Authenticate", "Basic realm=\"x\""}};
  unauthorized.body = "{\"error\":\"not_authorized\",\"reason\":\"Login failed\"}";
  ScriptedPeer peer({unauthorized});
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->status, 401);
  EXPECT_EQ(outcome->body, unauthorized.body);
}

TEST(ManagementApiRequest, NothingButTheConnectionEndsTheWaitForAnAnswer) {
  PeerAnswer never;
  never.hang = true;
  ScriptedPeer peer({never});
  // The fetch blocks until the peer stops, so it needs its own thread. Without std::launch::async
  // the call could be deferred until get(), and the wait below would never see a request.
  auto pending = std::async(std::launch::async, [&] { return fetch(makeUri(peer.url(), "q")); });
  // Once the request has arrived, the 300 ms that follow measure the wait for an answer and not
  // the time to connect.
  ASSERT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.requestCount() == 1; }));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Stopping the peer ends the held connection before a byte of an answer was sent, which libcurl
  // reports as an empty reply. Only then can get() return.
  peer.stop();
  const FetchOutcome outcome = pending.get();
  EXPECT_EQ(reached(outcome), Reached::SendFailed);
  EXPECT_EQ(outcome.error().text,
            "Get \"" + makeUri(peer.url(), "q") + "\": Empty reply from server");
}

// The time limits every scrape gets; the tests of each limit set their own
// (see C-broker-timeouts).
TEST(ManagementApiTimeouts, TheDefaultsAre30SecondsToConnect10ForTheHandshake30BetweenProbes) {
  using namespace std::chrono_literals;
  const TransportSettings defaults;
  EXPECT_EQ(defaults.connectTimeout, 30s);
  EXPECT_EQ(defaults.tlsHandshakeTimeout, 10s);
  EXPECT_EQ(defaults.keepAlive, 30s);
}

// A transfer option that libcurl refuses (here a negative time limit, which
// it rejects as a bad argument) fails the request before anything is sent,
// naming the option, instead of sending a request that behaves otherwise.
TEST(ManagementApiRequest, AnOptionTheLibraryRefusesFailsTheRequestAndNamesIt) {
  // The peer would answer normally, so a transport that ignored the refused option would show up
  // as Answered.
  ScriptedPeer peer({PeerAnswer::ok("{\"items\":[]}")});
  struct {
    const char* option;
    TransportSettings settings;
  } cases[] = {
      {"CURLOPT_TCP_KEEPIDLE",
       [] {
         TransportSettings s;
         // Each case spoils a single setting and keeps the defaults for the rest, so the option
         // named in the error can come only from that setting.
         s.keepAlive = std::chrono::seconds(-1);
         return s;
       }()},
      {"CURLOPT_MAXAGE_CONN",
       [] {
         TransportSettings s;
         s.pool.idleTimeout = std::chrono::milliseconds(-1000);
         return s;
       }()},
  };
  for (auto& c : cases) {
    DiagnosticLog log;
    ManagementTransport transport(log, c.settings);
    const std::string address = makeUri(peer.url(), "q");
    const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
    EXPECT_EQ(reached(outcome), Reached::SendFailed) << c.option;
    ASSERT_FALSE(outcome) << c.option;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The reason after the option's name is left open.
    EXPECT_EQ(outcome.error().text.rfind(
                  "Get \"" + address + "\": libcurl refused option " + c.option + ": ", 0),
              0u)
        << outcome.error().text;
  }
  // Checked after both cases: the refusal comes before a connection is even opened.
  EXPECT_EQ(peer.connectionCount(), 0);
}

}  // namespace
