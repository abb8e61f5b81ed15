// A scrape's deadline over the management API request: the cause it gives,
// it bounds every request of a redirect chain, and a transfer it stops loses
// its connection.

#include "scrape/transport/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::PeerRequest;
using tavrin::testing_support::ScriptedPeer;

TransportSettings directSettings() {
  TransportSettings s;
  s.proxyEnvironment = [] { return ProxyEnvironment{}; };
  return s;
}

FetchOutcome fetchBy(ManagementTransport& transport, const std::string& address,
                     const ScrapeDeadline& deadline) {
  Result<ApiRequest> request = buildGetRequest(address);
  EXPECT_TRUE(request);
  return transport.get(*request, &deadline);
}

ScrapeDeadline deadlineIn(std::chrono::milliseconds budget) {
  const auto now = ScrapeDeadline::Clock::now();
  return {now, now + budget, "9"};
}

TEST(ScrapeDeadline, GiveUpCauseTellsTheWaitAndTheScrapersTimeout) {
  const auto arrival = ScrapeDeadline::Clock::now();
  const ScrapeDeadline deadline{arrival, arrival + 500ms, "1"};
  EXPECT_EQ(deadline.giveUpCause(arrival + 500ms),
            "gave up waiting for the management API after 0.5s (scrape timeout 1s)");
  EXPECT_EQ(deadline.giveUpCause(arrival + 501400us),
            "gave up waiting for the management API after 0.501s (scrape timeout 1s)");
  EXPECT_EQ(deadline.giveUpCause(arrival + 12s),
            "gave up waiting for the management API after 12s (scrape timeout 1s)");
  EXPECT_EQ(deadline.giveUpCause(arrival + 9010ms),
            "gave up waiting for the management API after 9.01s (scrape timeout 1s)");
}

TEST(ManagementApiDeadline, ItBoundsTheWholeRedirectChain) {
  // The redirect takes part of the time; the redirected request is held.
  ScriptedPeer peer([](const PeerRequest& request) {
    if (request.target == "/a") {
      PeerAnswer redirect = PeerAnswer::redirect(302, "/b");
      redirect.delay = 150ms;
      return redirect;
    }
    PeerAnswer held;
    held.hang = true;
    return held;
  });
  DiagnosticLog log;
  ManagementTransport transport(log, directSettings());
  const ScrapeDeadline deadline = deadlineIn(400ms);
  const FetchOutcome outcome = fetchBy(transport, peer.url() + "/a", deadline);
  const auto waited = ScrapeDeadline::Clock::now() - deadline.arrival;
  EXPECT_EQ(reached(outcome), Reached::DeadlinePassed) << describe(outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text.rfind("Get \"" + peer.url() +
                                           "/b\": gave up waiting for the "
                                           "management API after 0.",
                                       0),
            0u)
      << outcome.error().text;
  EXPECT_GE(waited, 400ms);
  // Both requests went over one connection, which the stop closed.
  EXPECT_EQ(peer.requestCount(), 2u);
  EXPECT_EQ(peer.connectionCount(), 1);
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
}

TEST(ManagementApiDeadline, AnAnswerWithinItKeepsItsConnection) {
  ScriptedPeer peer({PeerAnswer::ok("{}")});
  DiagnosticLog log;
  ManagementTransport transport(log, directSettings());
  const FetchOutcome outcome = fetchBy(transport, peer.url() + "/a", deadlineIn(60s));
  EXPECT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome.value().body, "{}");
  // The next request goes over the same connection.
  EXPECT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(60s))), Reached::Answered);
  EXPECT_EQ(peer.connectionCount(), 1);
}

TEST(ManagementApiDeadline, AStoppedTransferOnAPooledConnectionClosesIt) {
  // A pooled connection taken by a request that the deadline stops is
  // closed; the next request opens a new one and is answered.
  std::atomic<bool> hold{true};
  ScriptedPeer peer([&](const PeerRequest&) {
    PeerAnswer answer = PeerAnswer::ok("{}");
    answer.hang = hold.load();
    return answer;
  });
  DiagnosticLog log;
  ManagementTransport transport(log, directSettings());
  hold = false;
  ASSERT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(60s))), Reached::Answered);
  hold = true;
  EXPECT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(200ms))),
            Reached::DeadlinePassed);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);  // the pooled one
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
  hold = false;
  EXPECT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(60s))), Reached::Answered);
  EXPECT_EQ(peer.connectionCount(), 2);
}

}  // namespace
