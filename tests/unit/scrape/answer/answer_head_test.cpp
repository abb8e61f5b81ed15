// Reading the answer's head: an answer without one fails the sending, and
// the limits libcurl sets to a head and its lines.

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
      {"head cut short", PeerAnswer::verbatim("HTTP/1.1 200 OK\r\nContent-Le"), "..."},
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

}  // namespace
