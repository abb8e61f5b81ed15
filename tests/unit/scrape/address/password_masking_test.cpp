// The password of an address shown as "***" wherever an address is shown:
// in parse errors and in the texts written out for the operator, however
// mistyped the address.

#include "scrape/address/password_masking.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parsed_address.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/address/request_address.hpp"

namespace {

using namespace tavrin;
using tavrin::testing_support::parsedAddress;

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
      // Mistyped before the user information: the password is masked all the
      // same, and a faulty escape in it is not quoted.
      {"a leading space", " http://admin:s3cret@127.0.0.1:1/api",
       "parse \" http://admin:***@127.0.0.1:1/api\": first path segment in URL cannot contain "
       "colon"},
      {"a faulty escape in a password read as a path", "http:/admin:s3%zzcret@h/api",
       "parse \"http:/admin:***@h/api\": invalid URL escape in password"},
      {"a faulty escape in a password of a relative address", "http//admin:s3%zzcret@h/api",
       "parse \"http//admin:***@h/api\": invalid URL escape in password"},
      {"a faulty escape elsewhere is quoted", "http:/admin:s3cret@h/a%zz",
       "parse \"http:/admin:***@h/a%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    const Result<ApiRequest> outcome = buildGetRequest(c.address);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().text, c.error) << c.what;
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
    EXPECT_EQ(parsedAddress(c.address).redactedText(), c.redacted) << c.address;
  }
  EXPECT_EQ(parsedAddress("http://bob:secret@h:1/api?x#f").refererText(), "http://h:1/api?x");
}

TEST(PasswordMasking, MistypedAndUnusualAddressesKeepTheirPasswordsMasked) {
  struct {
    std::string text;
    std::string redacted;
  } cases[] = {
      // One character mistyped before the user information.
      {" http://user:Secr3tA@127.0.0.1:1", " http://user:***@127.0.0.1:1"},
      {"http:/user:pw@h/api", "http:/user:***@h/api"},
      {"http:///user:pw@h/api", "http:///user:***@h/api"},
      {"http//user:pw@h/api", "http//user:***@h/api"},
      {"http: //user:pw@h/api", "http: //user:***@h/api"},
      {"http;//user:pw@h", "http;//user:***@h"},
      {"http:\\\\user:pw@h", "http:\\\\user:***@h"},
      {"\thttp://user:pw@h", "\thttp://user:***@h"},
      {" http:user:pw@h", " http:user:***@h"},
      // Proxy values, with or without a scheme.
      {" http://pu:pw@127.0.0.1:3128", " http://pu:***@127.0.0.1:3128"},
      {"http:///pu:pw@127.0.0.1:3128", "http:///pu:***@127.0.0.1:3128"},
      {"pu:pw@proxy:3128", "pu:***@proxy:3128"},
      {"socks5://pu:pw@proxy", "socks5://pu:***@proxy"},
      // What a password may hold.
      {"http://u:p@ss:w@rd@h", "http://u:***@h"},
      {"http://u:p%2Fss%40w%3a@h", "http://u:***@h"},
      {"http://u:p ss\"@h", "http://u:***@h"},
      {"http://u:@h", "http://u:***@h"},
      {"http://:pw@h", "http://:***@h"},
      {"https://u:pw@[::1]:8443/api", "https://u:***@[::1]:8443/api"},
      {"http://u:pw@[fe80::1%25eth0]:1", "http://u:***@[fe80::1%25eth0]:1"},
      // Every segment that reads as user information.
      {"http://a:pw1@h/b:pw2@i/api", "http://a:***@h/b:***@i/api"},
      // What is no password stays readable.
      {"http://user@h/api", "http://user@h/api"},
      {"http:pw@h", "http:pw@h"},
      {"http://h:15672/api/queues?page=1&name=a:b@c",
       "http://h:15672/api/queues?page=1&name=a:b@c"},
      {"http://h/api#a:b@c", "http://h/api#a:b@c"},
      {"http://[::1]:15672/api", "http://[::1]:15672/api"},
      {"http://h/a:b/c@d", "http://h/a:b/c@d"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactedAddressText(c.text), c.redacted) << c.text;
  }
}

}  // namespace
