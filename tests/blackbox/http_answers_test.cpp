// The exporter's HTTP answers, seen from a client speaking raw bytes: one
// table of requests and the answers they get.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exporter_texts.hpp"
#include "test_support.hpp"

namespace {

using tavrin::testing_support::Exporter;
using tavrin::testing_support::freePort;
using tavrin::testing_support::kGreeting;
using tavrin::testing_support::parseAnswer;
using tavrin::testing_support::RawConnection;

// Begins with the line break that ends the status line and closes with the blank line before the
// body. There is no Content-Length, so the end of the connection marks the end of the body.
const std::string kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The whole expected answer, with the status text used twice: once in the status line and again as
// the body.
std::string statusError(const std::string& status) {
  return "HTTP/1.1 " + status + kErrorHeaders + status;
}

using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: absent

// One exchange: the bytes to send and what to check in the answer. Headers that are not listed are
// not compared, so a case names just the ones it is about.
struct Case {
  std::string request;
  std::string statusLine;
  Headers headers;
  // An empty string demands an empty body, while nullopt leaves the body unchecked, as the "/./"
  // case does.
  std::optional<std::string> body;  // checked when given
  bool closes = false;              // else the connection serves another request
  // Handed to both the reader and the parser of the answer, because an answer to HEAD may declare
  // a Content-Length of 92 with no body after it.
  bool head = false;

  // Gives back the case itself so that the call can be chained onto framed(...) in the table. The
  // reference may be to a temporary, so it must be copied within the same expression, as the
  // table's initializer does.
  Case& closing() {
    closes = true;
    return *this;
  }
  Case& headOnly() {
    head = true;
    return *this;
  }
};

// Leaves closes and head at false: a case expects a lasting connection and an ordinary body unless
// closing() or headOnly() is chained on.
Case framed(std::string request, std::string statusLine, Headers headers,
            std::optional<std::string> body) {
  Case c;
  c.request = std::move(request);
  c.statusLine = std::move(statusLine);
  c.headers = std::move(headers);
  c.body = std::move(body);
  return c;
}

// The greeting's length is written out as a number, so a change to the greeting text must change
// it here and in the cases that list "92" themselves. The two absent headers pin down an answer
// framed by its length alone, with no word about the connection.
const Headers kGreetingHeaders = {{"Content-Length", "92"},
                                  {"Content-Type", "text/plain; charset=utf-8"},
                                  {"Connection", std::nullopt},
                                  {"Transfer-Encoding", std::nullopt}};
// The scrape, with nothing listening at its broker address, answers
// without a body: 200 or 500 as it decides.
const Headers kScrapeHeaders = {{"Content-Length", "0"}, {"Content-Type", std::nullopt}};
// A marker, not a status line that can arrive. FramedAnswers recognizes it and accepts either of
// two statuses in its place.
const std::string kScrape = "(the scrape)";

// The target goes in exactly as given, without encoding, so that cases can send malformed ones
// such as "/%zz".
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}
// Each header line in `extra` must bring its own "\r\n", since the one added at the end makes the
// blank line that ends the head. A body is appended by the caller, who must also declare its
// length in `extra`.
std::string request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

const std::string kOk = "HTTP/1.1 200 OK";
const std::string kMoved = "HTTP/1.1 301 Moved Permanently";
// 43 bytes with both newlines, the Content-Length that the first redirect case expects.
const std::string kRedirectBody = "<a href=\"/metrics\">Moved Permanently</a>.\n\n";

// Each entry is run on a connection of its own, so the order does not matter. The redirect with
// the accented path shows three encodings of one target: the path is percent-encoded with
// upper-case digits (%C3%A9), the query in Location with lower-case ones (%c3%bc), and the link in
// the body keeps the query's raw bytes but escapes the HTML characters. A CONNECT to "//metrics"
// is not redirected, unlike a GET or a POST.
std::vector<Case> framedCases() {
  return {
      // The greeting page at every path but /metrics, for every method.
      framed(get("/"), kOk, kGreetingHeaders, kGreeting),
      framed(request("HEAD", "/"), kOk, kGreetingHeaders, "").headOnly(),
      framed(get("/metrics/"), kOk, kGreetingHeaders, kGreeting),
      framed(get("/metrics/x"), kOk, kGreetingHeaders, kGreeting),
      framed(get("/Metrics"), kOk, kGreetingHeaders, kGreeting),
      framed(get("/favicon.ico?x=1"), kOk, kGreetingHeaders, kGreeting),
      framed(request("POST", "/", "Content-Length: 4\r\n") + "body", kOk, kGreetingHeaders,
             kGreeting),
      framed(request("PUT", "/x"), kOk, kGreetingHeaders, kGreeting),
      framed(request("DELETE", "/"), kOk, kGreetingHeaders, kGreeting),
      framed(request("BREW", "/"), kOk, kGreetingHeaders, kGreeting),
      framed(request("GET", "/", "Expect: 100-continue\r\n"), kOk, kGreetingHeaders, kGreeting),
      // Only the exact path /metrics reaches the scrape; the query plays no
      // part, and the path is percent-decoded before routing.
      framed(get("/metrics"), kScrape, kScrapeHeaders, ""),
      framed(get("/metrics?x=1"), kScrape, kScrapeHeaders, ""),
      framed(get("/%6Detrics"), kScrape, kScrapeHeaders, ""),
      framed(get("http://example.com/metrics"), kScrape, kScrapeHeaders, ""),
      framed(request("POST", "/metrics", "Content-Length: 2\r\n") + "{}", kScrape, kScrapeHeaders,
             ""),
      framed(request("DELETE", "/metrics"), kScrape, kScrapeHeaders, ""),
      // Paths that are not clean are redirected to their clean form.
      framed(get("//metrics"), kMoved,
             {{"Location", "/metrics"},
              {"Content-Type", "text/html; charset=utf-8"},
              {"Content-Length", "43"}},
             kRedirectBody),
      framed(get("/x/../metrics"), kMoved, {{"Location", "/metrics"}}, kRedirectBody),
      framed(get("//metrics?a=b"), kMoved, {{"Location", "/metrics?a=b"}},
             "<a href=\"/metrics?a=b\">Moved Permanently</a>.\n\n"),
      framed(get("/./"), kMoved, {{"Location", "/"}}, std::nullopt),
      framed(get("/a/b/..//c/"), kMoved, {{"Location", "/a/c/"}}, std::nullopt),
      framed(request("HEAD", "//metrics"), kMoved,
             {{"Location", "/metrics"},
              {"Content-Type", "text/html; charset=utf-8"},
              {"Content-Length", std::nullopt}},
             "")
          .headOnly(),
      framed(request("POST", "//metrics"), kMoved,
             {{"Location", "/metrics"}, {"Content-Type", std::nullopt}, {"Content-Length", "0"}},
             ""),
      framed(get("//caf\xc3\xa9?q=\xc3\xbc&r=<'>"), kMoved,
             {{"Location", "/caf%C3%A9?q=%c3%bc&r=<'>"}},
             "<a href=\"/caf%C3%A9?q=\xc3\xbc&amp;r=&lt;&#39;&gt;\">Moved Permanently</a>.\n\n"),
      // "*" and CONNECT.
      framed("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", kOk,
             {{"Content-Length", "0"}, {"Content-Type", std::nullopt}}, ""),
      framed(get("*"), "HTTP/1.1 400 Bad Request",
             {{"Connection", "close"}, {"Content-Length", "0"}}, "")
          .closing(),
      framed("GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request",
             {{"Connection", std::nullopt}, {"Content-Length", "0"}}, "")
          .closing(),
      framed("CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
             {{"Content-Type", "text/plain; charset=utf-8"},
              {"X-Content-Type-Options", "nosniff"},
              {"Content-Length", "19"}},
             "404 page not found\n"),
      framed("CONNECT //metrics HTTP/1.1\r\n\r\n", kOk, kGreetingHeaders, kGreeting),
      // HTTP/1.0 and the Connection header.
      framed("GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", kGreetingHeaders, kGreeting).closing(),
      framed("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
             {{"Connection", "keep-alive"}, {"Content-Length", "92"}}, kGreeting),
      framed("HEAD / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0 200 OK",
             {{"Connection", "keep-alive"}, {"Content-Length", "92"}}, "")
          .headOnly(),
      framed(request("GET", "/", "Connection: close\r\n"), kOk,
             {{"Connection", "close"}, {"Content-Length", "92"}}, kGreeting)
          .closing(),
      framed("GET / HTTP/1.2\r\nHost: h\r\n\r\n", kOk, kGreetingHeaders, kGreeting),
      // Expectations other than 100-continue.
      framed(request("GET", "/", "Expect: something\r\n"), "HTTP/1.1 417 Expectation Failed",
             {{"Connection", "close"}, {"Content-Length", "0"}}, "")
          .closing(),
      framed("GET / HTTP/1.0\r\nExpect: x\r\n\r\n", "HTTP/1.0 417 Expectation Failed",
             {{"Connection", "close"}}, "")
          .closing(),
  };
}

// Unreadable heads get the service's own answers, byte for byte, without
// Date, and the connection closes.
std::vector<std::pair<std::string, std::string>> refusedCases() {
  // Written out because the body here is not a repeat of the status, which is what statusError
  // would produce.
  const std::string unsupported =
      "HTTP/1.1 501 Not Implemented" + kErrorHeaders + "Unsupported transfer encoding";
  // Pairs of a request and its complete answer. Close neighbours can differ: version 2.0 is a
  // well-formed version that gets 505, while 12.0 gets a plain 400 like any other malformed
  // request line. The target "metrics", without its leading slash, and an empty line before the
  // request line get 400 too.
  return {
      {"GET / HTTP/1.1\r\n\r\n", statusError("400 Bad Request: missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       statusError("400 Bad Request: malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
       statusError("400 Bad Request: invalid header name")},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n",
       statusError("400 Bad Request: invalid header value")},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       statusError("505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET / HTTP/0.9\r\n\r\n",
       statusError("505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET / HTTP/12.0\r\nHost: h\r\n\r\n", statusError("400 Bad Request")},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", unsupported},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", unsupported},
      {get("/%zz"), statusError("400 Bad Request")},
      {get("metrics"), statusError("400 Bad Request")},
      {"GET /\r\n\r\n", statusError("400 Bad Request")},
      {"\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", statusError("400 Bad Request")},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", statusError("400 Bad Request")},
  };
}

// One exporter process serves all tests of the suite, and each case opens its own connection to
// it. A case that brought the process down would therefore make the later ones fail as well.
class HttpAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Chosen before the start because it is needed twice: in the address the exporter is told to
    // listen on, and by the Exporter object, whose port() the tests connect to.
    const int port = freePort();
    // No broker: port 1 refuses at once.
    exporter_ = new Exporter(
        {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", "http://127.0.0.1:1"}, port);
  }
  // The suite owns the process through a plain pointer, so it is deleted by hand. Setting it to
  // null leaves no dangling pointer between repeated runs of the suite.
  static void TearDownTestSuite() {
    delete exporter_;
    exporter_ = nullptr;
  }
  // Static because googletest makes a new fixture object for each test, while the process has to
  // outlive them.
  static Exporter* exporter_;
};
Exporter* HttpAnswers::exporter_ = nullptr;

// Checks each answer in parts, then tests the connection itself: it must either be closed or
// answer one more request.
TEST_F(HttpAnswers, FramedAnswers) {
  for (const Case& c : framedCases()) {
    // Names the failing request, with its line breaks and raw bytes shown as escapes.
    SCOPED_TRACE(::testing::PrintToString(c.request));
    RawConnection conn(exporter_->port());
    // A failed ASSERT leaves the whole test, so the remaining cases are not run; a failed EXPECT
    // lets them go on.
    ASSERT_TRUE(conn.send(c.request));
    const std::string raw = conn.readAnswer(c.head);
    const auto answer = parseAnswer(raw, c.head);
    // Both statuses are accepted for the scrape, but its headers and empty body are still checked
    // below.
    if (c.statusLine == kScrape) {
      EXPECT_TRUE(answer.statusLine == "HTTP/1.1 200 OK" ||
                  answer.statusLine == "HTTP/1.1 500 Internal Server Error")
          << answer.statusLine;
    } else {
      EXPECT_EQ(answer.statusLine, c.statusLine);
    }
    // The value changes with the clock, so its shape is compared. This holds for every framed
    // answer, errors and redirects included.
    EXPECT_TRUE(
        tavrin::testing_support::fitsShape(answer.header("Date"), "Aaa, 99 Aaa 9999 99:99:99 GMT"))
        << raw;
    for (const auto& [name, value] : c.headers) {
      // A header that is present but empty does not count as absent: nullopt demands that the name
      // is missing altogether.
      if (value) {
        EXPECT_EQ(answer.header(name), *value) << name;
      } else {
        EXPECT_FALSE(answer.hasHeader(name)) << name;
      }
    }
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body);
    }
    if (c.closes) {
      EXPECT_TRUE(conn.closedByPeer());
    } else {
      // The connection serves on.
      ASSERT_TRUE(conn.send(get("/")));
      // This also shows that the first exchange was framed correctly. Had the four bytes "body" of
      // the POST case been left unread, they would be taken as the start of this request, and
      // stray bytes after a HEAD answer would spoil the reading of this one.
      EXPECT_EQ(parseAnswer(conn.readAnswer()).body, kGreeting);
    }
  }
}

// Compares the raw answer as a whole, so one extra header, such as Date, would fail the case. The
// close is checked separately, since these answers declare no length.
TEST_F(HttpAnswers, RefusedHeads) {
  for (const auto& [request, answer] : refusedCases()) {
    SCOPED_TRACE(::testing::PrintToString(request));
    RawConnection conn(exporter_->port());
    ASSERT_TRUE(conn.send(request));
    EXPECT_EQ(conn.readAnswer(), answer);
    EXPECT_TRUE(conn.closedByPeer());
  }
  // Asked once after all the malformed heads: refusing them must end their connections, not the
  // process.
  EXPECT_TRUE(exporter_->running());
}

}  // namespace
