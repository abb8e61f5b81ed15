// Reading the answer's body whole: framing, gzip, failures while reading,
// and the connection it leaves for the next request.

#include "scrape/answer/answer_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using namespace std::string_literals;
using tavrin::testing_support::gzipDeflated;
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

// The limit on what one body may hold, decoded, taken at a few bytes in
// place of kMaxBodyBytes: one piece after another as libcurl hands them
// over, plain or gzip (in stored blocks, whose bytes inflate one to one).
TEST(AnswerBodyLimit, ABodyPastTheLimitStopsTheTransferAndIsGivenBack) {
  constexpr std::size_t kMost = 10;
  const std::string member = tavrin::testing_support::gzipStored("0123456789");
  const std::string memberPastIt = tavrin::testing_support::gzipStored("0123456789a");
  struct {
    const char* what;
    bool gzipped;
    std::vector<std::string> pieces;
    std::size_t taken;  // the pieces taken before one stops the transfer
    std::string body;   // when every piece is taken
  } cases[] = {
      {"plain at the limit", false, {"01234", "56789"}, 2, "0123456789"},
      {"plain a byte past it in a later piece", false, {"01234", "56789a"}, 1, ""},
      {"plain a byte past it in one piece", false, {"0123456789a"}, 0, ""},
      {"plain past it by a piece after the limit is reached", false, {"0123456789", "a"}, 1, ""},
      {"an empty piece at the limit", false, {"0123456789", ""}, 2, "0123456789"},
      {"gzip at the limit", true, {member}, 1, "0123456789"},
      {"gzip at the limit in pieces",
       true,
       {member.substr(0, 20), member.substr(20)},
       2,
       "0123456789"},
      {"gzip a byte past it", true, {memberPastIt}, 0, ""},
      {"gzip a byte past it in its last piece",
       true,
       {memberPastIt.substr(0, 25), memberPastIt.substr(25)},
       1,
       ""},
      {"two gzip members past it together",
       true,
       {tavrin::testing_support::gzipStored("01234"),
        tavrin::testing_support::gzipStored("56789a")},
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin::detail::AnswerBody body(kMost);
    body.readWhole(c.gzipped);
    std::size_t taken = 0;
    while (taken < c.pieces.size() && body.take(c.pieces[taken])) ++taken;
    EXPECT_EQ(taken, c.taken);
    if (taken == c.pieces.size()) {
      EXPECT_FALSE(body.failure());
      EXPECT_FALSE(body.finish());
      EXPECT_EQ(body.text(), c.body);
    } else {
      ASSERT_TRUE(body.failure());
      EXPECT_EQ(*body.failure(), tavrin::detail::kBodyOverLimit);
      EXPECT_EQ(body.text(), "");
    }
  }
}

// A gzip body a hundred times smaller than what it inflates to: the limit
// is on the decoded bytes, and decoding stops at it, within the one piece.
TEST(AnswerBodyLimit, AGzipBodyIsLimitedByWhatItInflatesTo) {
  constexpr std::size_t kMost = 1 << 20;
  const std::string text(4 * kMost, 'a');
  const std::string member = gzipDeflated(text);
  ASSERT_LT(member.size(), kMost / 100);
  tavrin::detail::AnswerBody body(kMost);
  body.readWhole(true);
  EXPECT_FALSE(body.take(member));
  ASSERT_TRUE(body.failure());
  EXPECT_EQ(*body.failure(), tavrin::detail::kBodyOverLimit);
  // What was read is given back at once, not when the transfer ends.
  EXPECT_EQ(body.text().capacity(), std::string().capacity());

  tavrin::detail::AnswerBody roomy(text.size());
  roomy.readWhole(true);
  EXPECT_TRUE(roomy.take(member));
  EXPECT_FALSE(roomy.finish());
  EXPECT_EQ(roomy.text(), text);
}

// A redirect's body is drained under its own limit, not read.
TEST(AnswerBodyLimit, ADrainedBodyIsNotHeld) {
  tavrin::detail::AnswerBody body(1);
  body.drain();
  EXPECT_TRUE(body.take("0123456789"));
  EXPECT_FALSE(body.failure());
  EXPECT_EQ(body.text(), "");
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
