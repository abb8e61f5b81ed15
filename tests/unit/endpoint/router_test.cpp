// The router: which registered handler a path reaches, and the answers the
// router gives itself.

#include "endpoint/router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace tavrin;

// Keeps what a handler sets and writes.
struct RecordingWriter final : ResponseWriter {
  WriteResult write(std::string_view bytes) override {
    body += bytes;
    // Reports all bytes as taken, so a handler under test meets no short write.
    return {bytes.size(), std::nullopt};
  }
  void setStatus(int code) override { status = code; }
  void setHeader(std::string name, std::string value) override {
    // Setting the same name again replaces the earlier value, and names that differ in letter case
    // are kept apart.
    headers[std::move(name)] = std::move(value);
  }
  bool abandon() override { return true; }

  // Starts at 200 because a handler that only writes a body sets no status, yet its answer counts
  // as 200.
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A pattern ending in a slash covers everything below it, and any other pattern matches only
// itself. So /metrics/x falls through to /, and /a does too, since /a/ does not cover the path
// without its slash. /a/b reaches its exact pattern, while /a/b/c reaches /a/b/, the longest
// subtree that fits.
TEST(Routing, ExactPatternsThenTheLongestSubtree) {
  Router router;
  int called = 0;
  auto tagged = [&](int tag) {
    // The tag is copied because the parameter is gone by the time the handler runs; called is
    // shared by reference to report back.
    return [&called, tag](ResponseWriter&, const IncomingRequest&) { called = tag; };
  };
  router.handle("/", tagged(1));
  router.handle("/metrics", tagged(2));
  router.handle("/a/", tagged(3));
  router.handle("/a/b/", tagged(4));
  router.handle("/a/b", tagged(5));
  const struct {
    const char* path;
    int tag;
  } cases[] = {
      {"/", 1},        {"/metrics", 2},     {"/metrics/", 1}, {"/metrics/x", 1},
      {"/Metrics", 1}, {"/favicon.ico", 1}, {"/a", 1},        {"/a/", 3},
      {"/a/x", 3},     {"/a/b", 5},         {"/a/b/", 4},     {"/a/b/c", 4},
  };
  for (const auto& c : cases) {
    // No handler has the tag 0, so a value left from the previous row cannot pass for a match.
    called = 0;
    RecordingWriter writer;
    // route only picks the handler and the second call runs it, so an empty request is enough
    // here.
    router.route("GET", c.path, true)(writer, IncomingRequest{});
    EXPECT_EQ(called, c.tag) << c.path;
  }
  // Paths without a leading slash (CONNECT's host:port) match nothing.
  for (const char* path : {"", "example.com:443"}) {
    called = 0;
    RecordingWriter writer;
    router.route("CONNECT", path, true)(writer, IncomingRequest{});
    EXPECT_EQ(called, 0) << path;
    EXPECT_EQ(writer.status, 404) << path;
  }
  RecordingWriter writer;
  Router().route("GET", "/", true)(writer, IncomingRequest{});
  EXPECT_EQ(writer.status, 404);
}

TEST(Routing, TheRoutersOwnAnswers) {
  Router router;
  router.handle("/", [](ResponseWriter& w, const IncomingRequest&) { w.write("registered"); });
  const struct {
    const char* method;
    const char* path;
    const char* rawQuery;
    bool http11;
    int status;
    // The whole map is compared, so an unexpected header fails the row too. A redirect answers GET
    // with a type and a body, HEAD with the type alone, and POST with just the Location.
    std::map<std::string, std::string> headers;
    const char* body;
  } cases[] = {
      {"OPTIONS", "*", "", true, 200, {{"Content-Length", "0"}}, ""},
      {"GET", "*", "", true, 400, {{"Connection", "close"}}, ""},
      {"GET", "*", "", false, 400, {}, ""},
      {"GET",
       "//x/../a b",
       "q=1",
       true,
       301,
       {{"Location", "/a%20b?q=1"}, {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/a%20b?q=1\">Moved Permanently</a>.\n\n"},
      {"HEAD",
       "/a/./b",
       "",
       true,
       301,
       {{"Location", "/a/b"}, {"Content-Type", "text/html; charset=utf-8"}},
       ""},
      {"POST", "/a//b", "", true, 301, {{"Location", "/a/b"}}, ""},
      {"CONNECT",
       "example.com:443",
       "",
       true,
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"CONNECT", "/a//b", "", true, 200, {}, "registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    IncomingRequest request;
    request.method = c.method;
    request.path = c.path;
    request.rawQuery = c.rawQuery;
    RecordingWriter writer;
    // route takes no query, so a redirect can get it only from the request: //x/../a b with q=1 is
    // cleaned to /a b and sent as /a%20b?q=1. CONNECT paths are not cleaned, so /a//b goes
    // straight to the registered handler.
    router.route(c.method, c.path, c.http11)(writer, request);
    EXPECT_EQ(writer.status, c.status);
    EXPECT_EQ(writer.headers, c.headers);
    EXPECT_EQ(writer.body, c.body);
  }
}

}  // namespace
