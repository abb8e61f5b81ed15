// The management API address: how it is joined, parsed, written on the
// request line and in error texts, and resolved against a Location.

#include <gtest/gtest.h>

#include "scrape/address/api_request.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/answer/redirects.hpp"

namespace {

using namespace tavrin;

using namespace std::string_literals;

RequestAddress parsed(const std::string& text) {
  Result<RequestAddress> result = parseAddress(text);
  EXPECT_TRUE(result) << text << ": " << result.error().text;
  return result ? *result : RequestAddress{};
}

TEST(MakeUri, JoinsThePiecesWithNothingEscaped) {
  EXPECT_EQ(makeUri("http://127.0.0.1:15672", "ecallmgr_fs_conferences_shared"),
            "http://127.0.0.1:15672/api/queues?page=1&name=ecallmgr_fs_conferences_shared");
  EXPECT_EQ(makeUri("http://h/", "q"), "http://h//api/queues?page=1&name=q");
  EXPECT_EQ(makeUri("", ""), "/api/queues?page=1&name=");
  EXPECT_EQ(makeUri(" x ", "a b&c=%41#\n"), " x /api/queues?page=1&name=a b&c=%41#\n");
}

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

TEST(BuildGetRequest, AParseErrorShowsTheAddressWithThePasswordAsStars) {
  const std::string badPort = ": invalid port \":bad\" after host";
  struct {
    const char* what;
    std::string address;
    std::string error;
  } cases[] = {
      {"bad port", "http://admin:s3cret@127.0.0.1:bad/api/queues?page=1&name=q",
       "parse \"http://admin:***@127.0.0.1:bad/api/queues?page=1&name=q\"" + badPort},
      {"bad host", "http://admin:s3cret@a b/api",
       "parse \"http://admin:***@a b/api\": invalid character \" \" in host name"},
      {"control character", "http://admin:s3cret@h/api?name=a\nb",
       "parse \"http://admin:***@h/api?name=a\\nb\": invalid control character in URL"},
      {"escapes in the password", "http://admin:s%33cr%65t@h:bad/api",
       "parse \"http://admin:***@h:bad/api\"" + badPort},
      {"an escape in the user", "http://ad%6Din:s3cret@h:bad/api",
       "parse \"http://ad%6Din:***@h:bad/api\"" + badPort},
      {"a faulty escape in the password", "http://admin:s3%zzcret@h/api",
       "parse \"http://admin:***@h/api\": invalid URL escape in password"},
      {"no password", "http://admin@h:bad/api", "parse \"http://admin@h:bad/api\"" + badPort},
      {"empty password", "http://admin:@h:bad/api",
       "parse \"http://admin:***@h:bad/api\"" + badPort},
      {"@ in the password", "http://admin:s3@cr@t@h:bad/api",
       "parse \"http://admin:***@h:bad/api\"" + badPort},
      {": in the password", "http://admin:s3:cret@h:bad/api",
       "parse \"http://admin:***@h:bad/api\"" + badPort},
      {"scheme in capitals", "HTTP://admin:s3cret@h:bad",
       "parse \"HTTP://admin:***@h:bad\"" + badPort},
      {"no scheme", "//admin:s3cret@h:bad/api", "parse \"//admin:***@h:bad/api\"" + badPort},
      {"no scheme and no //", "1admin:s3cret@h/api",
       "parse \"1admin:***@h/api\": first path segment in URL cannot contain colon"},
      {"invalid user information", "http://ad\"min:s3cret@h/api",
       "parse \"http://ad\\\"min:***@h/api\": invalid userinfo"},
      {"the fault in the fragment", "http://admin:s3cret@h/api#%z",
       "parse \"http://admin:***@h/api#%z\": invalid URL escape \"%z\""},
      {"@ only after the authority", "http://h:bad/api?name=admin:s3cret@x",
       "parse \"http://h:bad/api?name=admin:s3cret@x\"" + badPort},
  };
  for (const auto& c : cases) {
    const Result<ApiRequest> outcome = buildGetRequest(c.address);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().text, c.error) << c.what;
  }
}

TEST(BuildGetRequest, AcceptsWhatSendingRejectsLater) {
  // These parse; sending turns them down (see the send tests).
  for (const char* address : {"/api/queues?page=1&name=q", "localhost:15672/api/queues",
                              "ftp://h/api", "http:///api", "http://h/api#a\nb"}) {
    const Result<ApiRequest> outcome = buildGetRequest(address);
    EXPECT_TRUE(outcome) << address << ": " << outcome.error().text;
  }
}

TEST(BuildGetRequest, SetBasicAuthEncodesUserColonPassword) {
  Result<ApiRequest> request = buildGetRequest("http://h/api");
  ASSERT_TRUE(request);
  struct {
    std::string user, password, header;
  } cases[] = {
      {"user", "kelvoq", "Basic dXNlcjprZWx2b3E="},
      {"", "", "Basic Og=="},
      {"a", "", "Basic YTo="},
      {"ab", "", "Basic YWI6"},
      {"\xc3\xa9", "p:w\xff", "Basic w6k6cDp3/w=="},
      {"guest", "g>?~", "Basic Z3Vlc3Q6Zz4/fg=="},
  };
  for (const auto& c : cases) {
    setBasicAuth(*request, c.user, c.password);
    EXPECT_EQ(request->authorization, c.header) << c.user << ":" << c.password;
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
    EXPECT_EQ(parsed(c.address).requestTarget(), c.target) << c.address;
  }
}

TEST(RequestAddress, ErrorTextsShowThePasswordAsStars) {
  struct {
    std::string address;
    std::string redacted;
  } cases[] = {
      {"http://bob:secret@h:1/api?x", "http://bob:***@h:1/api?x"},
      {"http://bob@h/api", "http://bob@h/api"},
      {"http://bob:@h/api", "http://bob:***@h/api"},
      {"HTTP://H/api#frag", "http://H/api#frag"},
      {"/api/queues?page=1&name=", "/api/queues?page=1&name="},
      {"localhost:15672/api/queues?page=1", "localhost:15672/api/queues?page=1"},
      {"http:///api", "http:///api"},
      {"http://[::1]:8080/api", "http://[::1]:8080/api"},
      // No authority: what precedes the "@" of the first segment is still
      // user information, with or without a scheme before it.
      {"user:Secr3tX@127.0.0.1:18801/api?x", "user:***@127.0.0.1:18801/api?x"},
      {"http:user:Secr3tX@host/api", "http:user:***@host/api"},
      {"HTTPS:u:p:w@host", "https:u:***@host"},
      {"ftp:Secr3tX@host", "ftp:***@host"},
      {"mailto:bob@h", "mailto:***@h"},
      {"localhost:15672/api?name=a:b@c", "localhost:15672/api?name=a:b@c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.address).redactedText(), c.redacted) << c.address;
  }
  EXPECT_EQ(parsed("http://bob:secret@h:1/api?x#f").refererText(), "http://h:1/api?x");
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
    const RequestAddress address = parsed(c.address);
    EXPECT_EQ(address.hostname(), c.hostname) << c.address;
    EXPECT_EQ(address.portOrDefault(), c.port) << c.address;
    EXPECT_EQ(address.canonicalHostPort(), c.canonical) << c.address;
  }
}

TEST(ResolveAddress, LocationAgainstTheRequestAddress) {
  const RequestAddress base = parsed("http://u:p@h:1/a/b/c?q=1#f");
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

TEST(Redirects, AuthorizationGoesOnlyToTheSameHostAndPortOrASubdomain) {
  struct {
    std::string first, next;
    bool sent;
  } cases[] = {
      {"http://h:15672/a", "http://h:15672/b", true},
      {"http://h/a", "http://h:80/b", true},
      {"http://h:80/a", "https://h:80/b", true},
      {"http://example.com/a", "http://sub.example.com/b", true},
      {"http://example.com/a", "http://a.b.example.com:80/b", true},
      {"http://h:15672/a", "http://h:15673/b", false},
      {"http://h/a", "https://h/b", false},
      {"http://example.com/a", "http://notexample.com/b", false},
      {"http://sub.example.com/a", "http://example.com/b", false},
      {"http://example.com/a", "http://sub.example.com:8080/b", false},
      {"http://127.0.0.1:1/a", "http://localhost:1/b", false},
      {"http://H/a", "http://h/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendsAuthorization(parsed(c.first), parsed(c.next)), c.sent)
        << c.first << " -> " << c.next;
  }
}

TEST(Redirects, RefererNamesThePreviousAddressExceptFromHttpsToHttp) {
  struct {
    std::string previous, next, referer;
  } cases[] = {
      {"http://u:p@h:1/a?q#f", "http://h:1/b", "http://h:1/a?q"},
      {"https://h/a", "https://other/b", "https://h/a"},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"https://h/a", "http://h/b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refererFor(parsed(c.previous), parsed(c.next)), c.referer)
        << c.previous << " -> " << c.next;
  }
}

}  // namespace
