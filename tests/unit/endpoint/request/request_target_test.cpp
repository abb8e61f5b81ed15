// Request targets: the path, decoded, and the query as sent.

#include "endpoint/request/request_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using namespace tavrin;

// Checks how parseRequestTarget reads the target of a request line: the path comes back
// percent-decoded, the query raw, and a malformed target gives no value. The method is an input
// because CONNECT may name a bare host:port, which parses to an empty path.
TEST(RequestTarget, PathAndQuery) {
  const struct {
    const char* method;
    const char* target;
    // The query starts at the first ?, so /?a;b?c gives a;b?c, and a # stays in the path. An
    // escape needs two hex digits: %2F becomes a slash, while /%4 is refused.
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
    // Checking presence first stops the test before a mismatched row could read an empty optional.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, c.parsed->first);
    EXPECT_EQ(got->rawQuery, c.parsed->second);
  }
}

}  // namespace
