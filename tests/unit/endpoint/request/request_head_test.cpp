// Reading request heads, and the heads the service refuses with its own
// answers.

#include "endpoint/request/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace {

using namespace tavrin;

namespace http = boost::beast::http;

// Covers reading a request head and deciding whether to refuse it. The parser tests go through
// parse(), which feeds raw bytes to HeadParser and copies the outcome into a Parsed, because the
// parser is gone once parse() returns. answerForParseError then maps a parser error to the reply
// sent, and rewriteVersion edits a request line in place. refuseHead judges a head that has
// already been read, so it is tested on requests built by hand, without the parser.
struct Parsed {
  IncomingRequest request;
  std::string target;
  boost::beast::error_code ec;
  int version = 0;
  bool done = false;
  bool sawContentLength = false;
  std::uint64_t bodyBytes = 0;
};

// Feeds all of `bytes` at once, as when the whole request has arrived.
Parsed parse(std::string bytes) {
  Parsed p;
  // The parser fills the request and the target in p as it reads, so p has to exist before the
  // parser does.
  HeadParser parser(p.request, p.target);
  // A Beast parser normally stops at the end of the header; eager makes the same put call go on
  // into the body, which the checks on done and bodyBytes need.
  parser.eager(true);
  parser.put(boost::asio::buffer(bytes), p.ec);
  p.version = parser.version();
  p.done = parser.is_done();
  p.bodyBytes = parser.bodyBytes();
  p.sawContentLength = parser.sawContentLength();
  return p;
}

TEST(RequestHead, ParserTakesRequestLineFieldsAndBody) {
  Parsed p =
      parse("POST /a?b HTTP/1.1\r\nHost: h\r\nX-One:  v 1 \r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_FALSE(p.ec) << p.ec.message();
  EXPECT_EQ(p.request.method, "POST");
  EXPECT_EQ(p.target, "/a?b");
  // The version is the major number times ten plus the minor, so HTTP/1.1 is 11 and HTTP/1.0 is
  // 10.
  EXPECT_EQ(p.version, 11);
  ASSERT_EQ(p.request.headers.size(), 3u);
  // Spaces around a value are dropped and those inside it stay.
  EXPECT_EQ(p.request.headers[1], (std::pair<std::string, std::string>{"X-One", "v 1"}));
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.bodyBytes, 5u);

  p = parse("PUT / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_FALSE(p.ec) << p.ec.message();
  EXPECT_EQ(p.version, 10);
  EXPECT_TRUE(p.done);
  // Chunk data alone is counted, 3 + 2 bytes, without the size lines.
  EXPECT_EQ(p.bodyBytes, 5u);

  // A header field far longer than 64 KiB is read like any other.
  const std::string big(70000, 'v');
  p = parse("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n");
  ASSERT_FALSE(p.ec) << p.ec.message();
  EXPECT_EQ(p.request.headers[1].second, big);
}

TEST(RequestHead, AHeadOfMoreFieldsThanItsLimitPaysForIsRefused) {
  // Each field's entry in the request's list costs kFieldCost bytes beyond
  // its own; together they may cost no more than the head limit.
  EXPECT_EQ(kMaxHeadFields, kHeadLimit / kFieldCost);
  // Pinning the number makes a change to either constant that moves the limit show up here.
  EXPECT_EQ(kMaxHeadFields, 16448u);
  for (const std::size_t fields :
       {std::size_t{100}, kMaxHeadFields, kMaxHeadFields + 1, std::size_t{262144}}) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    // Counting starts at 1 because Host is already the first field. Each added field takes only 4
    // bytes with its line end, so even 262144 fields come to about 1 MiB.
    for (std::size_t i = 1; i < fields; ++i) head += "a:\r\n";
    head += "\r\n";
    const Parsed p = parse(head);
    // The limit itself is still allowed: 16448 fields pass and 16449 are refused.
    if (fields <= kMaxHeadFields) {
      EXPECT_FALSE(p.ec) << fields << ": " << p.ec.message();
      EXPECT_EQ(p.request.headers.size(), fields);
    } else {
      // The service answers it with the 431
      // (HttpConnections.AHeadOfTooManyFieldsIsRefusedLikeOnePastTheLimit).
      EXPECT_EQ(p.ec, http::error::header_limit) << fields;
    }
  }
}

TEST(RequestHead, ParseErrorsAndTheirAnswers) {
  const struct {
    const char* head;
    // Bad field names and values get a 400 that says which was wrong. A repeated Transfer-Encoding
    // gets the 501 answer, but one that comes with a Content-Length gets the plain 400.
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", statusErrorAnswer(400, "invalid header name")},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", statusErrorAnswer(400, "invalid header name")},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", statusErrorAnswer(400, "invalid header value")},
      {"GET / HTTP/1.1\r\nX: a\x7fz\r\n\r\n", statusErrorAnswer(400, "invalid header value")},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(kUnsupportedTransferEncodingAnswer)},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(kBadRequestAnswer)},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", std::string(kBadRequestAnswer)},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       std::string(kBadRequestAnswer)},
      {"G(T / HTTP/1.1\r\n\r\n", std::string(kBadRequestAnswer)},
      {"GET / HTTP/12.0\r\n\r\n", std::string(kBadRequestAnswer)},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.head);
    // PrintToString writes line ends and control bytes as escapes, which keeps the failure message
    // readable.
    ASSERT_TRUE(p.ec) << ::testing::PrintToString(c.head);
    EXPECT_EQ(answerForParseError(p.ec, p.sawContentLength), c.answer)
        << ::testing::PrintToString(c.head) << " " << p.ec.message();
  }
}

TEST(RequestHead, WellFormedVersionsAreRewrittenToBeReadOn) {
  const struct {
    const char* line;
    // The version the client sent, when the line was rewritten. It is empty when the line is left
    // alone, either because it holds 1.0 or 1.1 already or because the version is not HTTP/ with
    // one digit, a dot and one digit.
    std::optional<std::pair<int, int>> sent;
    const char* after;
  } cases[] = {
      {"GET / HTTP/2.0\r\n", {{2, 0}}, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/0.9\r\n", {{0, 9}}, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.2\r\n", {{1, 2}}, "GET / HTTP/1.1\r\n"},
      {"PRI * HTTP/2.0", {{2, 0}}, "PRI * HTTP/1.1"},
      {"GET / HTTP/1.1\r\n", std::nullopt, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.0\n", std::nullopt, "GET / HTTP/1.0\n"},
      {"GET / HTTP/12.0\r\n", std::nullopt, "GET / HTTP/12.0\r\n"},
      {"GET / HTTP/2.x\r\n", std::nullopt, "GET / HTTP/2.x\r\n"},
      {"GET / http/2.0\r\n", std::nullopt, "GET / http/2.0\r\n"},
      {"GET / HTTP/2.", std::nullopt, "GET / HTTP/2."},
      {"GET /\r\n", std::nullopt, "GET /\r\n"},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    // The bytes change in place and the length stays the same, since HTTP/2.0 and HTTP/1.1 are
    // equally long. Afterwards the version sent is known from the return value alone. No line end
    // is needed, as the PRI row shows.
    EXPECT_EQ(rewriteVersion(line.data(), line.size()), c.sent) << c.line;
    EXPECT_EQ(line, c.after);
  }
}

IncomingRequest withHeaders(std::string method,
                            std::vector<std::pair<std::string, std::string>> headers) {
  IncomingRequest r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

TEST(RequestHead, RefusedHeads) {
  const std::string missingHost =
      "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: missing required Host header";
  // The detail appears both in the status line and in the body. There is no Content-Length, so
  // closing the connection marks the end of the body.
  EXPECT_EQ(statusErrorAnswer(400, "missing required Host header"), missingHost);
  EXPECT_EQ(std::string(kUnsupportedTransferEncodingAnswer),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");

  const struct {
    IncomingRequest request;
    int major;
    bool http11;
    // Empty when the head is let through. The version is judged before Host: major 0 without a
    // Host gets the 505, not the missing Host answer. CONNECT and HTTP/1.0 may leave Host out. A
    // single Transfer-Encoding of chunked, in any letter case, is the one form these rows accept.
    std::optional<std::string> answer;
  } cases[] = {
      {withHeaders("GET", {{"Host", "example.com:80"}}), 1, true, std::nullopt},
      {withHeaders("GET", {{"host", ""}}), 1, true, std::nullopt},
      {withHeaders("GET", {}), 1, false, std::nullopt},  // HTTP/1.0 needs no Host
      {withHeaders("GET", {}), 1, true, missingHost},
      {withHeaders("CONNECT", {}), 1, true, std::nullopt},
      {withHeaders("GET", {{"Host", "a/b"}}), 1, true,
       statusErrorAnswer(400, "malformed Host header")},
      {withHeaders("GET", {{"Host", "a"}, {"Host", "b"}}), 1, true, std::string(kBadRequestAnswer)},
      {withHeaders("GET", {{"Host", "h"}}), 2, true,
       statusErrorAnswer(505, "unsupported protocol version")},
      {withHeaders("GET", {}), 0, true, statusErrorAnswer(505, "unsupported protocol version")},
      {withHeaders("POST", {{"Host", "h"}, {"Transfer-Encoding", "Chunked"}}), 1, true,
       std::nullopt},
      {withHeaders("POST", {{"Host", "h"}, {"Transfer-Encoding", "gzip"}}), 1, true,
       std::string(kUnsupportedTransferEncodingAnswer)},
      {withHeaders("POST", {{"Host", "h"}, {"Transfer-Encoding", "identity"}}), 1, true,
       std::string(kUnsupportedTransferEncodingAnswer)},
      {withHeaders("POST", {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}), 1, true,
       std::string(kUnsupportedTransferEncodingAnswer)},
      {withHeaders(
           "POST",
           {{"Host", "h"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}),
       1, true, std::string(kUnsupportedTransferEncodingAnswer)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuseHead(c.request, c.major, c.http11), c.answer)
        << c.request.method << " " << ::testing::PrintToString(c.request.headers);
  }
}

// This looks at which bytes occur, not at whether they form a real host, so an empty string
// passes. Refused are /, ?, # and @, which delimit parts of a URL, along with spaces, quotes, <
// and bytes outside ASCII.
TEST(RequestHead, HostBytes) {
  for (const char* ok :
       {"example.com", "127.0.0.1:9201", "[::1]:80", "[fe80::1%25lo]", "a_b~c!$&'()*+,;=", ""})
    EXPECT_TRUE(isValidHost(ok)) << ok;
  for (const char* bad : {"a/b", "a b", "a\"b", "a<b", "a@b", "a?b", "a#b", "caf\xc3\xa9"})
    EXPECT_FALSE(isValidHost(bad)) << bad;
}

}  // namespace
