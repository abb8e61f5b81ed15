// Path cleaning and the redirect to a cleaned path.

#include "endpoint/request/path_cleaning.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavrin;

TEST(PathCleaning, CanonicalForms) {
  const struct {
    const char* path;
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
  EXPECT_EQ(r.body.size(), 43u);

  r = redirectTo("/metrics", "a=b");
  EXPECT_EQ(r.location, "/metrics?a=b");

  // The path is written as an address; the query stays as sent, apart from
  // bytes outside ASCII in the Location; the body escapes markup.
  r = redirectTo("/caf\xc3\xa9 \"q\"?#\r\n", "x=<1>&y='\xc3\xbc'");
  EXPECT_EQ(r.location, "/caf%C3%A9%20%22q%22%3F%23%0D%0A?x=<1>&y='%c3%bc'");
  EXPECT_EQ(r.body,
            "<a href=\"/caf%C3%A9%20%22q%22%3F%23%0D%0A?x=&lt;1&gt;&amp;y=&#39;\xc3\xbc&#39;\">"
            "Moved Permanently</a>.\n\n");
  EXPECT_EQ(escapePath("/a-_.~$&+,/:;=@b"), "/a-_.~$&+,/:;=@b");
}

}  // namespace
