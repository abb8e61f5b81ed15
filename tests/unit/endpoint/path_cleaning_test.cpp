// Request targets, path cleaning and the redirect to a cleaned path.

#include "endpoint/request/path_cleaning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "endpoint/request/request_target.hpp"

namespace {

using namespace tavrin;

// Checks three operations on request targets, each called on its own with fixed input.
// parseRequestTarget splits a target and decodes its path, cleanPath reduces a path to one
// canonical form, and redirectTo turns a path and a raw query into a Location value and an HTML
// body. A parsed path is already decoded, so redirectTo has to encode it again, while the query
// was left as sent.
TEST(PathCleaning, CanonicalForms) {
  const struct {
    const char* path;
    // A trailing slash survives, but a final dot segment does not count as one: /metrics/./ keeps
    // its slash and /metrics/. ends without. Going up from the root stays there, so /a/b/../../..
    // gives /. Names such as ..x and ... are ordinary segments.
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"///a//b///", "/a/b/"},
      {"/metrics/", "/metrics/"},
      {"/./metrics", "/metrics"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/x/../metrics", "/metrics"},
      {"/a/b/../../..", "/"},
      {"/../../metrics", "/metrics"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..x/.y/", "/a/b/..x/.y/"},
      {"/...", "/..."},
      {"/.", "/"},
      {"/a/./b/../c/", "/a/c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << '"' << c.path << '"';
}

TEST(PathCleaning, RedirectAddressAndBody) {
  Redirect r = redirectTo("/metrics", "");
  EXPECT_EQ(r.location, "/metrics");
  EXPECT_EQ(r.body, "<a href=\"/metrics\">Moved Permanently</a>.\n\n");
  // The link's opening takes 9 bytes, the path 8, the closing quote and bracket 2, the words 17,
  // the end tag 4, and the full stop with two newlines 3.
  EXPECT_EQ(r.body.size(), 43u);

  r = redirectTo("/metrics", "a=b");
  EXPECT_EQ(r.location, "/metrics?a=b");

  // The path is written as an address; the query stays as sent, apart from
  // bytes outside ASCII in the Location; the body escapes markup.
  r = redirectTo("/caf\xc3\xa9 \"q\"?#\r\n", "x=<1>&y='\xc3\xbc'");
  // Path bytes are escaped in upper-case hex and query bytes in lower-case. A ? or # in the
  // decoded path has to be escaped, or a client would read a query or fragment there, and a raw CR
  // LF would end the header field.
  EXPECT_EQ(r.location, "/caf%C3%A9%20%22q%22%3F%23%0D%0A?x=<1>&y='%c3%bc'");
  EXPECT_EQ(r.body,
            "<a href=\"/caf%C3%A9%20%22q%22%3F%23%0D%0A?x=&lt;1&gt;&amp;y=&#39;\xc3\xbc&#39;\">"
            "Moved Permanently</a>.\n\n");
  EXPECT_EQ(escapePath("/a-_.~$&+,/:;=@b"), "/a-_.~$&+,/:;=@b");
}

TEST(RequestTarget, PathAndQuery) {
  const struct {
    const char* method;
    const char* target;
    // An empty optional means the target is refused; a pair of empty strings means it was read but
    // has no path.
    std::optional<std::pair<std::string, std::string>> parsed;  // path, raw query
  } cases[] = {
      {"GET", "/", {{"/", ""}}},
      {"GET", "/metrics?x=1", {{"/metrics", "x=1"}}},
      {"GET", "/%6Detrics", {{"/metrics", ""}}},
      {"GET", "/a%2Fb?%zz", {{"/a/b", "%zz"}}},  // the query is not decoded
      {"GET", "/a+b%20c", {{"/a+b c", ""}}},
      {"GET", "/?", {{"/", ""}}},
      {"GET", "/?a;b?c", {{"/", "a;b?c"}}},
      {"GET", "/a#b", {{"/a#b", ""}}},
      {"GET", "*", {{"*", ""}}},
      {"OPTIONS", "*", {{"*", ""}}},
      {"GET", "http://example.com/metrics?q", {{"/metrics", "q"}}},
      {"GET", "http://example.com", {{"", ""}}},
      {"GET", "HTTP://u@[::1]:80/x", {{"/x", ""}}},
      {"GET", "a:b", {{"", ""}}},  // opaque: no path
      {"CONNECT", "example.com:443", {{"", ""}}},
      {"CONNECT", "/metrics", {{"/metrics", ""}}},
      {"GET", "metrics", std::nullopt},
      {"GET", "*x", std::nullopt},
      {"GET", ":x", std::nullopt},
      {"GET", "/%", std::nullopt},
      {"GET", "/%4", std::nullopt},
      {"GET", "/%zz", std::nullopt},
      {"GET", "/a\x7f", std::nullopt},
      {"GET", "http://h:x/", std::nullopt},
      {"GET", "http://[::1/", std::nullopt},
      {"CONNECT", "example.com:https", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseRequestTarget(c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    // Both sides are empty here, so neither may be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->path, c.parsed->first);
    EXPECT_EQ(got->rawQuery, c.parsed->second);
  }
}

}  // namespace
