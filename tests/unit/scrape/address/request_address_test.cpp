// The management API address: how it is parsed, written on the request line
// and resolved against a Location.

#include "scrape/address/request_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parsed_address.hpp"
#include "scrape/address/api_request.hpp"

namespace {

using namespace tavrin;
using tavrin::testing_support::parsedAddress;

using namespace std::string_literals;

TEST(BuildGetRequest, ParseErrorsNameTheAddressAndTheReason) {
  struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:15672/api/queues?page=1&name=q",
       "parse \"127.0.0.1:15672/api/queues?page=1&name=q\": first path segment in URL cannot "
       "contain colon"},
      // The fragment is left out of the text unless the fault lies there.
      {"127.0.0.1:15672/api?name=a#b",
       "parse \"127.0.0.1:15672/api?name=a\": first path segment in URL cannot contain colon"},
      {"http://h/api?name=a\nb",
       "parse \"http://h/api?name=a\\nb\": invalid control character in URL"},
      {"http://h/api?name=\x7f",
       "parse \"http://h/api?name=\\x7f\": invalid control character in URL"},
      {"http://h/a\tb", "parse \"http://h/a\\tb\": invalid control character in URL"},
      {":15672/api", "parse \":15672/api\": missing protocol scheme"},
      {"http://[::1/api", "parse \"http://[::1/api\": missing ']' in host"},
      {"http://h:port/api", "parse \"http://h:port/api\": invalid port \":port\" after host"},
      {"http://a b/api", "parse \"http://a b/api\": invalid character \" \" in host name"},
      {"http://h/%zz/api", "parse \"http://h/%zz/api\": invalid URL escape \"%zz\""},
      {"http://h/api#%z", "parse \"http://h/api#%z\": invalid URL escape \"%z\""},
      {"http://us\"er@h/api", "parse \"http://us\\\"er@h/api\": invalid userinfo"},
      {"http://h\\x/api", "parse \"http://h\\\\x/api\": invalid character \"\\\\\" in host name"},
  };
  for (const auto& c : cases) {
    const Result<ApiRequest> outcome = buildGetRequest(c.address);
    ASSERT_FALSE(outcome) << c.address;
    EXPECT_EQ(outcome.error().text, c.error);
  }
}

TEST(RequestAddress, TargetIsPathAndQueryAsBuilt) {
  struct {
    std::string address;
    std::string target;
  } cases[] = {
      {"http://127.0.0.1:15672/api/queues?page=1&name=ecallmgr_fs_conferences_shared",
       "/api/queues?page=1&name=ecallmgr_fs_conferences_shared"},
      {"http://h//api/queues?page=1&name=q", "//api/queues?page=1&name=q"},
      {"http://h/mgmt/api/queues?page=1&name=q", "/mgmt/api/queues?page=1&name=q"},
      {"http://h/api?page=1&name=a&b=c", "/api?page=1&name=a&b=c"},
      {"http://h/api?name=%41", "/api?name=%41"},
      {"http://h/api?name=a#b c", "/api?name=a"},
      {"http://h/api?name=a b  c", "/api?name=a%20b%20%20c"},
      {"http://h/api?name=", "/api?name="},
      {"http://h/api?name=\"<>{}|\\^`\xc3\xa9%zz", "/api?name=\"<>{}|\\^`\xc3\xa9%zz"},
      {"http://h/a/../b/./c?x", "/a/../b/./c?x"},
      {"http://h", "/"},
      {"http://h?", "/?"},
      // The path is written in its escaped form.
      {"http://h/a b/%7e/\xc3\xa9?q", "/a%20b/~/%C3%A9?q"},
      {"http://h/a%2Fb", "/a%2Fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsedAddress(c.address).requestTarget(), c.target) << c.address;
  }
}

TEST(RequestAddress, HostAndPort) {
  struct {
    std::string address, hostname, port, canonical;
  } cases[] = {
      {"http://127.0.0.1:15672/", "127.0.0.1", "15672", "127.0.0.1:15672"},
      {"http://h/", "h", "80", "h:80"},
      {"https://h/", "h", "443", "h:443"},
      {"https://[::1]/", "::1", "443", "[::1]:443"},
      {"http://[fe80::1%25en0]:81/", "fe80::1%en0", "81", "[fe80::1%en0]:81"},
      {"http://u:p@Broker.Example:8080/", "Broker.Example", "8080", "Broker.Example:8080"},
  };
  for (const auto& c : cases) {
    const RequestAddress address = parsedAddress(c.address);
    EXPECT_EQ(address.hostname(), c.hostname) << c.address;
    EXPECT_EQ(address.portOrDefault(), c.port) << c.address;
    EXPECT_EQ(address.canonicalHostPort(), c.canonical) << c.address;
  }
}

TEST(ResolveAddress, LocationAgainstTheRequestAddress) {
  const RequestAddress base = parsedAddress("http://u:p@h:1/a/b/c?q=1#f");
  struct {
    std::string location, resolved;
  } cases[] = {
      {"http://other/x", "http://other/x"},  {"//other:2/x/../y", "http://other:2/y"},
      {"/abs", "http://u:p@h:1/abs"},        {"rel", "http://u:p@h:1/a/b/rel"},
      {"../up?z", "http://u:p@h:1/a/up?z"},  {"./", "http://u:p@h:1/a/b/"},
      {"../../../../x", "http://u:p@h:1/x"}, {"?only", "http://u:p@h:1/a/b/c?only"},
      {"#g", "http://u:p@h:1/a/b/c?q=1#g"},  {"", "http://u:p@h:1/a/b/c?q=1#f"},
      {"HTTPS://Up:9/p", "https://Up:9/p"},  {"/a b", "http://u:p@h:1/a%20b"},
  };
  for (const auto& c : cases) {
    const Result<RequestAddress> result = resolveAddress(base, c.location);
    ASSERT_TRUE(result) << c.location << ": " << result.error().text;
    EXPECT_EQ(result->text(), c.resolved) << c.location;
  }
  const Result<RequestAddress> bad = resolveAddress(base, "http://a b/");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "parse \"http://a b/\": invalid character \" \" in host name");
  const Result<RequestAddress> withPassword = resolveAddress(base, "http://u:pw@a b/");
  EXPECT_EQ(withPassword.error().text,
            "parse \"http://u:***@a b/\": invalid character \" \" in host name");
}

}  // namespace
