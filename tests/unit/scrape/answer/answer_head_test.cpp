// Reading the answer's head: an answer without one fails the sending, the
// limits libcurl sets to a head and its lines, and the trailers of a chunked
// answer, which count against the head's limit.

#include "scrape/answer/answer_head.hpp"

#include <gtest/gtest.h>

#include <string>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::ScriptedPeer;

TEST(ManagementApiBody, NoAnswerHeadIsASendFailure) {
  struct {
    const char* what;
    PeerAnswer answer;
    std::string cause;
  } cases[] = {
      {"closed without answering",
       [] {
         PeerAnswer a;
         a.noAnswer = true;
         return a;
       }(),
       "Empty reply from server"},
      // The connection closed inside the head: libcurl ends the transfer
      // without an error, and the exporter tells it (see
      // C-transport-guard-lines).
      {"head cut short", PeerAnswer::verbatim("HTTP/1.1 200 OK\r\nContent-Le"),
       "malformed HTTP response"},
      {"only a status line", PeerAnswer::verbatim("HTTP/1.1 200 OK\r\n"),
       "malformed HTTP response"},
      {"not HTTP", PeerAnswer::verbatim("hello\r\n\r\n"), "..."},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    const std::string address = makeUri(peer.url(), "q");
    const FetchOutcome outcome = fetch(address);
    expectSendFailure(outcome, address, c.cause, c.what);
  }
}

TEST(ManagementApiBody, HeadLimitsOfTheHttpClient) {
  // A head whose one long line (its line end included) takes `line` bytes.
  auto withLongLine = [](std::size_t line) {
    return PeerAnswer::verbatim("HTTP/1.1 200 OK\r\nX-Long: " + std::string(line - 10, 'v') +
                                "\r\nContent-Length: 2\r\n\r\nok");
  };
  // A head of about `total` bytes in lines of 1,000.
  auto withManyLines = [](std::size_t total) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; head.size() < total; ++i) {
      head += "X-" + std::to_string(1000 + i) + ": " + std::string(992, 'v') + "\r\n";
    }
    return PeerAnswer::verbatim(head + "Content-Length: 2\r\n\r\nok");
  };
  const std::string tooLong = "a header line of the answer was too long (the limit is 100 KiB)";
  struct {
    const char* what;
    PeerAnswer answer;
    std::string cause;  // empty: answered
  } cases[] = {
      {"a line just under 100 KiB", withLongLine(102'399), ""},
      {"a line of 100 KiB", withLongLine(102'400), tooLong},
      {"a line of 300 KB", withLongLine(300'000), tooLong},
      {"a head just under 300 KiB", withManyLines(306'000), ""},
      {"a head over 300 KiB", withManyLines(308'000), "Too large response headers: "},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    const std::string address = makeUri(peer.url(), "q");
    const FetchOutcome outcome = fetch(address);
    if (c.cause.empty()) {
      ASSERT_EQ(reached(outcome), Reached::Answered) << c.what << ": " << describe(outcome);
      EXPECT_EQ(outcome->body, "ok") << c.what;
      continue;
    }
    EXPECT_EQ(reached(outcome), Reached::SendFailed) << c.what << ": " << describe(outcome);
    ASSERT_FALSE(outcome) << c.what;
    const std::string expected = "Get \"" + address + "\": " + c.cause;
    EXPECT_EQ(outcome.error().text.substr(0, expected.size()), expected) << c.what;
  }
}

TEST(ManagementApiBody, TrailersCountAgainstTheHeadLimitAndLeaveNoConnectionBehind) {
  // A chunked answer whose head and trailers hold about `total` bytes in
  // all, in trailer lines of 1,000; its connection stays open.
  auto withTrailers = [](std::size_t total) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string trailers;
    for (int i = 0; head.size() + trailers.size() < total; ++i) {
      trailers += "X-" + std::to_string(1000 + i) + ": " + std::string(992, 't') + "\r\n";
    }
    PeerAnswer answer;
    answer.raw = head + "2\r\nok\r\n0\r\n" + trailers + "\r\n";
    return answer;
  };
  struct {
    const char* what;
    PeerAnswer answer;
    std::string cause;  // empty: answered
    int connections;    // for two requests, one after the other
  } cases[] = {
      {"no trailers", withTrailers(0), "", 1},
      {"trailers that keep it under 300 KiB in all", withTrailers(306'000), "", 2},
      {"trailers past 300 KiB in all", withTrailers(308'000),
       "the answer's trailers were too large (the limit is 300 KiB with the head)", 2},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    TransportSettings settings;
    settings.proxyEnvironment = [] { return ProxyEnvironment{}; };
    DiagnosticLog log;
    ManagementTransport transport(log, settings);
    const std::string address = makeUri(peer.url(), "q");
    for (int request = 1; request <= 2; ++request) {
      const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
      if (c.cause.empty()) {
        ASSERT_EQ(reached(outcome), Reached::Answered) << c.what << ": " << describe(outcome);
        EXPECT_EQ(outcome->body, "ok") << c.what;
      } else {
        expectSendFailure(outcome, address, c.cause, c.what);
      }
    }
    // The trailers stay with libcurl's handle: a connection that brought
    // any is not kept for the next request.
    EXPECT_EQ(peer.connectionCount(), c.connections) << c.what;
  }
}

}  // namespace
