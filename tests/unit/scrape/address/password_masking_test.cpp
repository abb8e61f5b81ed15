// The password of an address shown as "***" wherever an address is shown:
// in parse errors and in the texts written out for the operator, however
// mistyped the address; and, with the secrets the diagnostic log keeps out,
// in no line at all.

#include "scrape/address/password_masking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "captured_log.hpp"
#include "diag/diagnostic_log.hpp"
#include "diag/secret_scrub.hpp"
#include "parsed_address.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/transport/management_transport.hpp"
#include "text/quote.hpp"

namespace {

using namespace tavrin;
using tavrin::testing_support::CapturedLog;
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

TEST(PasswordMasking, ThePasswordsOfAnAddressAreTheOnesItsTextMasks) {
  struct {
    std::string text;
    std::vector<std::string> passwords;
  } cases[] = {
      {"http://u:Secr3t@h", {"Secr3t"}},
      {" http://u:Secr3t@h", {"Secr3t"}},
      {"http://u:p%2Fss%40w%3a@h/api", {"p/ss@w:"}},
      {"http://u:p%zzss@h", {"p%zzss"}},
      {"pu:pw@proxy:3128", {"pw"}},
      {"http://a:pw1@h/b:pw2@i", {"pw1", "pw2"}},
      {"http://u:@h", {""}},
      {"http://user@h/api?x=a:b@c", {}},
      {"http://127.0.0.1:15672", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passwordsInAddress(c.text), c.passwords) << c.text;
  }
}

// A list of addresses separated by commas, each read from its start to the
// end of the list: the passwords of all of them, each once, in order.
TEST(PasswordMasking, ThePasswordsOfAListAreReadFromEachAddressAcrossTheCommas) {
  struct {
    std::string text;
    std::vector<std::string> passwords;
  } cases[] = {
      {"", {}},
      {"http://a:1,http://b:2", {}},
      {"http://u:one@a:1,http://v:two@b:2/p", {"one", "two"}},
      // Unescaped, a comma is part of the password.
      {"http://u:pass,word@h:1", {"pass,word"}},
      {"http://u:pass,word,more@h:1", {"pass,word,more"}},
      // Read from the first address and from the second; the second's
      // lies within the first's.
      {"a:b,c:d@h", {"b,c:d", "d"}},
      // Two starts before one segment: its password once.
      {"x,y,u:pw@h", {"pw"}},
      // A query or fragment ends the reading of its own address, not of a
      // later one.
      {"http://h:1?x,http://u:s3cret@h2:2", {"s3cret"}},
      {"http://h:1#x/u:a@b,http://u:s3cret@h2:2", {"s3cret"}},
      {"http://h:1?x/u:a@b", {}},
      {"http://h/?q,/u:pw@h", {"pw"}},
      // A scheme before the user name, blanks before it: read after it from
      // the second address's start, not from the first's.
      {" http:u:pw@h, https:v:pw2@i", {"pw@h, https:v:pw2", "pw2"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> found = writtenPasswordsInList(c.text, ',');
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.passwords) << c.text;
  }
}

// The list is read in one pass; what it finds is what reading the text from
// each address start on its own finds, over lists of random pieces.
TEST(PasswordMasking, AListHoldsThePasswordsOfTheTextFromEachAddressStart) {
  const std::vector<std::string> pieces = {"u", "pw", ":", "@",     "/",      "//",   ",",  ",",
                                           "?", "#",  " ", "http:", "HTTPS:", "ftp:", "h:1"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t i = random() % 16; i > 0; --i) text += pieces[random() % pieces.size()];
    std::set<std::pair<std::size_t, std::size_t>> fromEachStart;
    for (std::size_t start = 0; start <= text.size(); ++start) {
      if (start > 0 && text[start - 1] != ',') continue;
      for (const std::string_view password :
           writtenPasswords(std::string_view(text).substr(start))) {
        const auto begin = static_cast<std::size_t>(password.data() - text.data());
        fromEachStart.emplace(begin, begin + password.size());
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> inList;
    for (const std::string_view password : writtenPasswordsInList(text, ',')) {
      const auto begin = static_cast<std::size_t>(password.data() - text.data());
      inList.emplace_back(begin, begin + password.size());
    }
    ASSERT_EQ(inList, std::vector(fromEachStart.begin(), fromEachStart.end())) << text;
  }
}

// A long text is read in one pass, each segment no further than its own
// bytes: every password of an address of thousands of segments masked
// (how fast is the start-up benchmark's, not a test's).
TEST(PasswordMasking, AnAddressOfThousandsOfSegments) {
  std::string text = "http://h", redacted = "http://h";
  std::vector<std::string> passwords;
  for (int i = 0; i < 9000; ++i) {
    const std::string n = std::to_string(i);
    text += "/u:pw" + n + "@h" + (i % 2 == 0 ? "" : "/plain:segment");
    redacted += "/u:***@h" + std::string(i % 2 == 0 ? "" : "/plain:segment");
    passwords.push_back("pw" + n);
  }
  EXPECT_EQ(redactedAddressText(text), redacted);
  EXPECT_EQ(passwordsInAddress(text), passwords);
  EXPECT_EQ(redactedAddressText(text + "?q=a:b@c"), redacted + "?q=a:b@c");
}

// A password as a user may write it in an address: each byte as itself or
// percent-escaped in either case, at random. A "/", "?", "#" or "%" is always
// escaped: unescaped, it ends the host part or begins an escape, and the
// address no longer holds that password.
std::string writtenForm(const std::string& password, std::mt19937& random) {
  std::string out;
  for (const char c : password) {
    if (std::string_view("/?#%").find(c) == std::string_view::npos && random() % 2 == 0) {
      out += c;
      continue;
    }
    const char* digits = random() % 2 == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
    out += '%';
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Whether `line` holds `text` as it stands or as a quoted text shows it.
bool holds(const std::string& line, const std::string& text) {
  const std::string quoted = quoteText(text);
  return line.find(text) != std::string::npos ||
         line.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
}

TEST(PasswordMasking, NoShapeOfAddressGivesALineHoldingItsPassword) {
  // Addresses of many shapes around a random password, given as -url or as
  // HTTP_PROXY: each request is made as a scrape makes it and its failure
  // written to a log that knows the secrets main hands it. No line may hold
  // the password, as written or decoded. The masking of addresses alone must
  // already hide it where it stands as user information (short passwords
  // rely on that); a password that stands anywhere else is the scrub's.
  const std::vector<std::string> urlShapes = {
      "http://u:{P}@127.0.0.1:1",
      " http://u:{P}@127.0.0.1:1",
      "http:/u:{P}@127.0.0.1:1",
      "http:///u:{P}@127.0.0.1:1",
      "http//u:{P}@127.0.0.1:1",
      "http: //u:{P}@127.0.0.1:1",
      "http:\\\\u:{P}@127.0.0.1:1",
      "\thttp://u:{P}@127.0.0.1:1",
      "http;//u:{P}@127.0.0.1:1",
      "HTTP://u:{P}@127.0.0.1:1",
      "https://u:{P}@[::1]:1",
      "http://u:{P}@[::1:1",
      "http://u:{P}@127.0.0.1:bad",
      "http:u:{P}@127.0.0.1:1",
      "u:{P}@127.0.0.1:1",
      "//u:{P}@127.0.0.1:1",
      "ftp://u:{P}@127.0.0.1:1",
      "http://u:{P}@127.0.0.1:1/base path",
      "http://u:{P}@127.0.0.1:1#frag",
      "http://u:{P}@127.0.0.1:1?x",
      "http://u:{P}@127.0.0.1:1/a:b@c",
  };
  const std::vector<std::string> proxyShapes = {
      "http://pu:{P}@127.0.0.1:1",     "pu:{P}@127.0.0.1:1",
      " http://pu:{P}@127.0.0.1:1",    "http:///pu:{P}@127.0.0.1:1",
      "http://pu:{P}@127.0.0.1:99999", "http://pu:{P}@a<b:3128",
      "socks5://pu:{P}@127.0.0.1:1",   "ftp://pu:{P}@127.0.0.1:1",
      "http://pu:{P}@[::1:1",          "https://pu:{P}@127.0.0.1:1",
      "http//pu:{P}@127.0.0.1:1",
  };
  // Not user information: the broker's password (-password) quoted back
  // in an address.
  const std::vector<std::string> elsewhereShapes = {
      "http://127.0.0.1:1/{P}",
      "http://{P}:1",
      "http://127.0.0.1:1/?p={P}",
  };
  const std::string bytes = "abcXYZ019-._~!$&'()*+,;=:@%/?# \"\\\x01\x7f\xc3\xa9\xff";
  std::mt19937 random(20231217);
  auto randomPassword = [&] {
    std::string password;
    const std::size_t length = 6 + random() % 11;
    while (password.size() < length) password += bytes[random() % bytes.size()];
    return password;
  };
  auto withPassword = [](std::string shape, const std::string& written) {
    return shape.replace(shape.find("{P}"), 3, written);
  };

  enum class Given { Url, Proxy, Password };
  auto linesOf = [](Given given, const std::string& text, const std::string& brokerPassword,
                    bool scrub) {
    const std::string url = given == Given::Proxy ? "http://broker.invalid:15672" : text;
    ProxyEnvironment environment;
    if (given == Given::Proxy) environment.httpProxy = text;
    auto captured = std::make_shared<CapturedLog>();
    DiagnosticLog log(captured);
    if (scrub) {
      // What main hands the log.
      std::vector<std::string> secrets{brokerPassword};
      for (const std::string& password : passwordsInAddress(url)) secrets.push_back(password);
      for (const std::string& password : passwordsInAddress(environment.httpProxy))
        secrets.push_back(password);
      log.setSecrets(SecretScrub(secrets));
    }
    TransportSettings settings;
    settings.proxyEnvironment = [environment] { return environment; };
    ManagementTransport transport(log, settings);
    Result<ApiRequest> request = buildGetRequest(makeUri(url, "q"));
    if (!request) {
      log.logLine(request.error());
    } else {
      setBasicAuth(*request, "user", brokerPassword);
      const FetchOutcome outcome = transport.get(*request);
      if (!outcome) log.logLine(outcome.error().text);
    }
    return captured->text();
  };

  for (int round = 0; round < 12; ++round) {
    const std::string password = randomPassword();
    const std::string written = writtenForm(password, random);
    auto check = [&](Given given, const std::string& shape, bool userInformation) {
      const std::string text = withPassword(shape, written);
      for (const bool scrub : {true, false}) {
        if (!scrub && !userInformation) continue;
        const std::string lines =
            linesOf(given, text, given == Given::Password ? password : "kelvoq", scrub);
        EXPECT_FALSE(holds(lines, password) || holds(lines, written))
            << (scrub ? "" : "masking alone: ") << quoteText(text) << " gave " << lines;
      }
    };
    for (const std::string& shape : urlShapes) check(Given::Url, shape, true);
    for (const std::string& shape : proxyShapes) check(Given::Proxy, shape, true);
    for (const std::string& shape : elsewhereShapes) check(Given::Password, shape, false);
  }
}

}  // namespace
