// "host:port": split apart and joined again.

#include "text/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

// Splits addresses into host and port, checks the reason given when that fails, and joins the
// pieces again. Brackets are dropped from the host on splitting and put back on joining when the
// host holds a colon. The form meant for addresses also escapes the "%" of a bracketed host.
TEST(HostPort, SplitsAtTheLastColonWithBracketsAroundAnIpv6Host) {
  const struct {
    std::string address, host, port;
  } cases[] = {
      {"localhost:9201", "localhost", "9201"},
      {":http", "", "http"},
      {"h:", "h", ""},
      {":", "", ""},
      {"[::1]:80", "::1", "80"},
      {"[]:80", "", "80"},
      {"[fe80::1%eth0]:0", "fe80::1%eth0", "0"},
  };
  for (const auto& c : cases) {
    // A successful split must leave this text alone, so a marker is set first and checked at the
    // end.
    std::string_view problem = "untouched";
    const std::optional<HostPort> split = splitHostPort(c.address, &problem);
    // ASSERT ends the test here, because the lines below dereference the optional.
    ASSERT_TRUE(split) << c.address << ": " << problem;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
    EXPECT_EQ(problem, "untouched") << c.address;
  }
}

TEST(HostPort, AddressesThatDoNotSplitSayWhy) {
  const struct {
    std::string address, problem;
  } cases[] = {
      {"", "missing port in address"},
      {"9201", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"[::1]:80:81", "too many colons in address"},
      {"::1:80", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"a[b:80", "unexpected '[' in address"},
      {"[a[b]:80", "unexpected '[' in address"},
      {"a]b:80", "unexpected ']' in address"},
      {"[a]:8]0", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    std::string_view problem;
    EXPECT_FALSE(splitHostPort(c.address, &problem)) << c.address;
    EXPECT_EQ(problem, c.problem) << c.address;
    // The problem pointer may be left out; the result has to be the same without it.
    EXPECT_FALSE(splitHostPort(c.address)) << c.address;
  }
}

// The colon decides, not whether the host is a valid IPv6 address: "::1" is bracketed, while
// "broker" and the empty host are not.
TEST(HostPort, JoinsWithBracketsAroundAHostHoldingAColon) {
  EXPECT_EQ(joinHostPort("broker", "15672"), "broker:15672");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("", "9201"), ":9201");
  EXPECT_EQ(joinHostPort("h", ""), "h:");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
}

TEST(HostPort, JoinsForAnAddressWithTheZoneOfAnIpv6HostEscaped) {
  EXPECT_EQ(joinHostPortForAddress("broker", "15672"), "broker:15672");
  EXPECT_EQ(joinHostPortForAddress("::1", "443"), "[::1]:443");
  // "%" becomes "%25" since a bare one would begin an escape in a URL.
  EXPECT_EQ(joinHostPortForAddress("fe80::1%eth0", "80"), "[fe80::1%25eth0]:80");
  // Outside brackets a "%" stays as it is.
  EXPECT_EQ(joinHostPortForAddress("a%b", "80"), "a%b:80");
}

}  // namespace
}  // namespace tavrin
