// Reading the answer's body whole: framing, gzip, failures while reading,
// and the connection it leaves for the next request.

#include "scrape/answer/answer_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using namespace std::string_literals;
using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::ScriptedPeer;

TEST(ManagementApiBody, FramingsAndEncodings) {
  const std::string listing = "{\"items\":[{\"name\":\"q\",\"node\":\"n\",\"consumers\":3}]}";
  const std::string big(3'000'000, 'b');
  PeerAnswer chunked = PeerAnswer::ok(listing);
  chunked.framing = PeerAnswer::Framing::Chunked;
  chunked.chunkSize = 5;
  PeerAnswer untilClose = PeerAnswer::ok(listing);
  untilClose.framing = PeerAnswer::Framing::Close;
  PeerAnswer gzipped = PeerAnswer::ok(listing);
  gzipped.gzip = true;
  PeerAnswer gzippedChunked = gzipped;
  gzippedChunked.framing = PeerAnswer::Framing::Chunked;
  gzippedChunked.chunkSize = 7;
  const std::string member = tavrin::testing_support::gzipStored(listing);
  PeerAnswer upperCase = PeerAnswer::ok(member);
  upperCase.headers = {{"Content-Encoding", "GZIP"}};
  PeerAnswer deflate = PeerAnswer::ok("not decoded");
  deflate.headers = {{"Content-Encoding", "deflate"}};
  PeerAnswer xgzip = PeerAnswer::ok(member);
  xgzip.headers = {{"Content-Encoding", "x-gzip"}};
  PeerAnswer unknown = PeerAnswer::ok("as sent");
  unknown.headers = {{"Content-Encoding", "zstd"}};
  PeerAnswer twoEncodings = PeerAnswer::ok(member);
  twoEncodings.headers = {{"Content-Encoding", "gzip, identity"}};
  PeerAnswer sixEncodings = PeerAnswer::ok("as sent");
  sixEncodings.headers = {{"Content-Encoding", "br, br, br, br, br, br"}};
  PeerAnswer interim = PeerAnswer::verbatim(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  PeerAnswer trailers = PeerAnswer::verbatim(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n");

  struct {
    const char* what;
    PeerAnswer answer;
    std::string body;
  } cases[] = {
      {"length", PeerAnswer::ok(listing), listing},
      {"empty", PeerAnswer::ok(""), ""},
      {"chunked", chunked, listing},
      {"until close", untilClose, listing},
      {"large", PeerAnswer::ok(big), big},
      {"gzip", gzipped, listing},
      {"gzip chunked", gzippedChunked, listing},
      {"GZIP in capitals", upperCase, listing},
      // Any other encoding is passed on untouched.
      {"deflate", deflate, "not decoded"},
      {"x-gzip", xgzip, member},
      {"unknown encoding", unknown, "as sent"},
      {"a list of encodings", twoEncodings, member},
      {"more encodings than libcurl would stack", sixEncodings, "as sent"},
      {"interim answer first", interim, "ok"},
      {"trailers", trailers, "ok"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
    ASSERT_EQ(reached(outcome), Reached::Answered) << c.what << ": " << describe(outcome);
    EXPECT_EQ(outcome->status, 200) << c.what;
    EXPECT_EQ(outcome->body, c.body) << c.what;
  }
}

TEST(ManagementApiBody, FailuresWhileReadingAreTheCauseAlone) {
  const std::string member = tavrin::testing_support::gzipStored("{\"items\":[]}");
  PeerAnswer cut = PeerAnswer::ok(std::string(100, 'x'));
  cut.cutAfter = 10;
  PeerAnswer cutChunked = PeerAnswer::ok(std::string(100, 'x'));
  cutChunked.framing = PeerAnswer::Framing::Chunked;
  cutChunked.chunkSize = 20;
  cutChunked.cutAfter = 30;
  PeerAnswer corrupt = PeerAnswer::ok(member.substr(0, member.size() - 8) + "\x01\x02\x03\x04" +
                                      member.substr(member.size() - 4));
  corrupt.headers = {{"Content-Encoding", "gzip"}};
  PeerAnswer notGzip = PeerAnswer::ok("{\"items\":[]}");
  notGzip.headers = {{"Content-Encoding", "gzip"}};
  PeerAnswer shortGzip = PeerAnswer::ok(member.substr(0, member.size() - 3));
  shortGzip.headers = {{"Content-Encoding", "gzip"}};

  struct {
    const char* what;
    PeerAnswer answer;
    std::string error;
  } cases[] = {
      {"body cut short", cut, "transfer closed with 90 bytes remaining to read"},
      {"chunked body cut short", cutChunked,
       "transfer closed with outstanding read data remaining"},
      {"malformed chunk size",
       PeerAnswer::verbatim(
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"corrupt gzip", corrupt, "gzip: invalid checksum"},
      {"gzip that is not", notGzip, "gzip: invalid header"},
      {"gzip cut short", shortGzip, "gzip: unexpected end of compressed data"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
    EXPECT_EQ(reached(outcome), Reached::BodyFailed) << c.what << ": " << describe(outcome);
    EXPECT_EQ(outcome.error().status, 200) << c.what;
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().text, c.error) << c.what;
  }
}

TEST(ManagementApiBody, ABodyReadToItsEndLeavesTheConnectionForTheNext) {
  PeerAnswer chunked = PeerAnswer::ok("second");
  chunked.framing = PeerAnswer::Framing::Chunked;
  PeerAnswer gzipped = PeerAnswer::ok("third");
  gzipped.gzip = true;
  ScriptedPeer peer({PeerAnswer::ok("first"), chunked, gzipped});
  const std::string address = makeUri(peer.url(), "q");
  for (const char* body : {"first", "second", "third"}) {
    const FetchOutcome outcome = fetch(address);
    ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
    EXPECT_EQ(outcome->body, body);
  }
  EXPECT_EQ(peer.connectionCount(), 1);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, 1);
  EXPECT_EQ(requests[2].indexOnConnection, 3);
}

TEST(ManagementApiBody, AConnectionLeftUnfinishedIsNotReused) {
  PeerAnswer cut = PeerAnswer::ok(std::string(100, 'x'));
  cut.cutAfter = 10;
  PeerAnswer closing = PeerAnswer::ok("closing");
  closing.closeAfter = true;
  closing.headers = {{"Connection", "close"}};
  ScriptedPeer peer({closing, cut, PeerAnswer::ok("fresh")});
  const std::string address = makeUri(peer.url(), "q");
  EXPECT_EQ(reached(fetch(address)), Reached::Answered);
  EXPECT_EQ(reached(fetch(address)), Reached::BodyFailed);
  const FetchOutcome third = fetch(address);
  EXPECT_EQ(third.value().body, "fresh");
  EXPECT_EQ(peer.connectionCount(), 3);
}

TEST(ManagementApiBody, AReusedConnectionClosedBeforeAnyAnswerIsRetriedOnce) {
  PeerAnswer gone;
  gone.noAnswer = true;
  // The first connection answers once, then closes on the next request
  // without a byte; the retry comes on a new connection.
  ScriptedPeer peer([&](const tavrin::testing_support::PeerRequest& request) {
    if (request.connection == 1)
      return request.indexOnConnection == 1 ? PeerAnswer::ok("one") : gone;
    return PeerAnswer::ok("retried");
  });
  const std::string address = makeUri(peer.url(), "q");
  EXPECT_EQ(fetch(address).value().body, "one");
  const FetchOutcome second = fetch(address);
  ASSERT_EQ(reached(second), Reached::Answered) << describe(second);
  EXPECT_EQ(second->body, "retried");
  EXPECT_EQ(peer.connectionCount(), 2);
  EXPECT_EQ(peer.requestCount(), 3u);
}

}  // namespace
