// RMQ_PROMETHEUS_URL as main reads it: the plugin addresses and the request
// each scrape makes of them, a value that names none, and a value that
// cannot be read, shown with its passwords masked.

#include "scrape/plugin/plugin_setting.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "text/ascii.hpp"

namespace {

using namespace tavrin;

struct Plugin {
  std::string address;        // the request's, as written out (password masked)
  std::string authorization;  // its Authorization header; empty: none
  bool operator==(const Plugin&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Plugin& p) {
  return out << "{" << p.address << ", " << p.authorization << "}";
}

std::vector<Plugin> pluginsOf(const PluginSetting& setting) {
  std::vector<Plugin> out;
  for (const ApiRequest& request : setting.plugins) {
    EXPECT_EQ(request.accept, "text/plain;version=0.0.4");
    EXPECT_EQ(request.service, "Prometheus plugin");
    out.push_back({request.address.redactedText(), request.authorization});
  }
  return out;
}

TEST(PluginSetting, AddressesAndTheRequestOfEach) {
  const std::string path = "/metrics/detailed?family=queue_consumer_count";
  const struct {
    const char* value;
    std::vector<Plugin> plugins;
  } cases[] = {
      {"http://rabbit-1:15692", {{"http://rabbit-1:15692" + path, ""}}},
      {"http://rabbit-1:15692,http://rabbit-2:15692",
       {{"http://rabbit-1:15692" + path, ""}, {"http://rabbit-2:15692" + path, ""}}},
      {" \thttp://a:1 , ,,\thttp://b:2\t,", {{"http://a:1" + path, ""}, {"http://b:2" + path, ""}}},
      {"https://a", {{"https://a" + path, ""}}},
      {"HTTP://a:1/", {{"http://a:1" + path, ""}}},
      {"http://a:1/prefix/", {{"http://a:1/prefix" + path, ""}}},
      {"http://a:1/pre%20fix//", {{"http://a:1/pre%20fix" + path, ""}}},
      {"http://[::1]:15692", {{"http://[::1]:15692" + path, ""}}},
      // User information is the address's own Basic authentication:
      // "pu:p%40ss" is pu:p@ss, base64 "cHU6cEBzcw==".
      {"http://pu:p%40ss@a:1,http://b:2",
       {{"http://pu:***@a:1" + path, "Basic cHU6cEBzcw=="}, {"http://b:2" + path, ""}}},
      {"http://pu@a:1", {{"http://pu@a:1" + path, "Basic cHU6"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const PluginSetting setting = readPluginSetting(c.value);
    EXPECT_TRUE(setting.set());
    EXPECT_FALSE(setting.unreadable) << setting.unreadable->text;
    EXPECT_EQ(pluginsOf(setting), c.plugins);
  }
}

// Unset, empty, or only blanks and commas: no setting, and every scrape as
// without the variable.
TEST(PluginSetting, AValueWithoutAnAddressIsNoSetting) {
  EXPECT_FALSE(readPluginSetting(nullptr).set());
  for (const char* value : {"", " ", "\t", ",", " , ,\t,", ",,,"}) {
    const PluginSetting setting = readPluginSetting(value);
    EXPECT_FALSE(setting.set()) << "\"" << value << "\"";
    EXPECT_TRUE(setting.plugins.empty());
  }
}

// "auto" alone, in any case and with blanks around it, names no address:
// each scrape finds the plugins itself. Anything more is read as addresses.
TEST(PluginSetting, AutoAloneHasTheScrapeFindThePlugins) {
  for (const char* value : {"auto", "AUTO", "Auto", " \tauto\t "}) {
    SCOPED_TRACE(value);
    const PluginSetting setting = readPluginSetting(value);
    EXPECT_TRUE(setting.discover);
    EXPECT_TRUE(setting.set());
    EXPECT_TRUE(setting.plugins.empty());
    EXPECT_FALSE(setting.unreadable);
  }
  for (const char* value : {"auto,", "auto,http://a:1", "au to", "http://auto:15692"}) {
    SCOPED_TRACE(value);
    const PluginSetting setting = readPluginSetting(value);
    EXPECT_FALSE(setting.discover);
    EXPECT_TRUE(setting.set());
  }
  EXPECT_FALSE(readPluginSetting("http://auto:15692").unreadable);
  EXPECT_FALSE(readPluginSetting(nullptr).discover);
  EXPECT_FALSE(readPluginSetting("").discover);
}

// A value with one address that is not a plugin's base address: no
// address is kept, and every scrape fails with the line, which names the
// variable and shows the value and the address with their passwords masked.
TEST(PluginSetting, AValueThatCannotBeReadIsOneLineWithItsPasswordsMasked) {
  const struct {
    const char* value;
    const char* line;
  } cases[] = {
      {"http://u:s3cret@h:15692,ftp://x",
       R"(RMQ_PROMETHEUS_URL="http://u:***@h:15692,ftp://x": address "ftp://x": unsupported protocol scheme "ftp")"},
      {"rabbit-1:15692",
       R"(RMQ_PROMETHEUS_URL="rabbit-1:15692": address "rabbit-1:15692": unsupported protocol scheme "rabbit-1")"},
      {"/metrics",
       R"(RMQ_PROMETHEUS_URL="/metrics": address "/metrics": unsupported protocol scheme "")"},
      {"http:///x", R"(RMQ_PROMETHEUS_URL="http:///x": address "http:///x": no host)"},
      {"http:u:s3cret@h", R"(RMQ_PROMETHEUS_URL="http:u:***@h": address "http:u:***@h": no host)"},
      {"http://h:1?family=x",
       R"(RMQ_PROMETHEUS_URL="http://h:1?family=x": address "http://h:1?family=x": a base address has no query or fragment)"},
      {"http://h:1/#top",
       R"(RMQ_PROMETHEUS_URL="http://h:1/#top": address "http://h:1/#top": a base address has no query or fragment)"},
      {"http://h:x",
       R"(RMQ_PROMETHEUS_URL="http://h:x": address "http://h:x": invalid port ":x" after host)"},
      {"http://u:@h:x",
       R"(RMQ_PROMETHEUS_URL="http://u:***@h:x": address "http://u:***@h:x": invalid port ":x" after host)"},
      {"http://u:bad%zz@h:1",
       R"(RMQ_PROMETHEUS_URL="http://u:***@h:1": address "http://u:***@h:1": invalid URL escape in password)"},
      // A comma in a password, written unescaped, cuts the address in two;
      // the password is masked whole all the same, in the value, the address
      // and the reason.
      {"http://u:pass,word@h:1",
       R"(RMQ_PROMETHEUS_URL="http://u:***@h:1": address "http://u:***": invalid port "***" after host)"},
      // A query in an earlier address does not stop the masking of a later one.
      {"http://h:1?x,http://u:s3cret@h2:2",
       R"(RMQ_PROMETHEUS_URL="http://h:1?x,http://u:***@h2:2": address "http://h:1?x": a base address has no query or fragment)"},
      {"http://a:1,http://b c:2",
       R"(RMQ_PROMETHEUS_URL="http://a:1,http://b c:2": address "http://b c:2": invalid character " " in host name)"},
      {"http://a:1\n",
       R"(RMQ_PROMETHEUS_URL="http://a:1\n": address "http://a:1\n": invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const PluginSetting setting = readPluginSetting(c.value);
    EXPECT_TRUE(setting.set());
    EXPECT_TRUE(setting.plugins.empty());
    ASSERT_TRUE(setting.unreadable);
    EXPECT_EQ(setting.unreadable->text, c.line);
    EXPECT_EQ(setting.unreadable->text.find("s3cret"), std::string::npos);
  }
}

// A password that holds a comma, written unescaped, cuts its address in
// two, and either piece may be the address the line names, with the
// password's bytes in its reason: the port the host seems to end with, the
// scheme the piece seems to begin with. No byte of it may show, anywhere in
// the line.
TEST(PluginSetting, APasswordWithACommaLeavesNoPieceOfItInTheLine) {
  const struct {
    const char* value;
    const char* line;
  } cases[] = {
      {"http://monitor:Secr3tPart,Tail99x@127.0.0.1:1",
       R"(RMQ_PROMETHEUS_URL="http://monitor:***@127.0.0.1:1": address "http://monitor:***": invalid port "***" after host)"},
      // The first piece reads as an address with port 15692; the second is
      // the one named.
      {"http://monitor:15692,Secr3tPart@127.0.0.1:1",
       R"(RMQ_PROMETHEUS_URL="http://monitor:***@127.0.0.1:1": address "***@127.0.0.1:1": first path segment in URL cannot contain colon)"},
      {"http://127.0.0.1:1,http://monitor:Secr3tPart,Tail99x@127.0.0.1:1",
       R"(RMQ_PROMETHEUS_URL="http://127.0.0.1:1,http://monitor:***@127.0.0.1:1": address "http://monitor:***": invalid port "***" after host)"},
      {" http://monitor:Secr3tPart , Tail99x@127.0.0.1:1 ",
       R"(RMQ_PROMETHEUS_URL=" http://monitor:***@127.0.0.1:1 ": address "http://monitor:***": invalid port "***" after host)"},
      {"https://monitor:Secr3tPart,Tail99x@[::1]:1",
       R"(RMQ_PROMETHEUS_URL="https://monitor:***@[::1]:1": address "https://monitor:***": invalid port "***" after host)"},
      {"http://monitor:Secr3tPart%zz,Tail99x@h",
       R"(RMQ_PROMETHEUS_URL="http://monitor:***@h": address "http://monitor:***": invalid port "***" after host)"},
      // A middle piece all password.
      {"http://monitor:1,Secr3tPart,Tail99x@h",
       R"(RMQ_PROMETHEUS_URL="http://monitor:***@h": address "***": unsupported protocol scheme "")"},
      // The scheme the reason names, in lower case, is password too.
      {"http://monitor:1,Secr3tPart:Tail99x@h",
       R"(RMQ_PROMETHEUS_URL="http://monitor:***@h": address "***@h": unsupported protocol scheme "***")"},
      // The first piece holds a password of its own and reads; the second
      // holds the rest of the longer one.
      {"http://monitor:Secr3t@Part,Tail99x@127.0.0.1:1",
       R"(RMQ_PROMETHEUS_URL="http://monitor:***@127.0.0.1:1": address "***@127.0.0.1:1": first path segment in URL cannot contain colon)"},
      // What the reason quotes away from the password stays.
      {"http://a b:1/u:Secr3tPart,Tail99x@h",
       R"(RMQ_PROMETHEUS_URL="http://a b:1/u:***@h": address "http://a b:1/u:***": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const PluginSetting setting = readPluginSetting(c.value);
    EXPECT_TRUE(setting.plugins.empty());
    ASSERT_TRUE(setting.unreadable);
    const std::string& line = setting.unreadable->text;
    EXPECT_EQ(line, c.line);
    // Any four bytes of either secret, in any case (a scheme is shown in
    // lower case).
    std::string lowerLine;
    for (const char ch : line) lowerLine += lowerAscii(ch);
    for (const std::string secret : {"secr3tpart", "tail99x"}) {
      for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
        EXPECT_EQ(lowerLine.find(secret.substr(i, 4)), std::string::npos) << secret.substr(i, 4);
      }
    }
  }
}

// The passwords main hands to the diagnostic log: every address's, decoded,
// each once; a password with a comma whole.
TEST(PluginSetting, ThePasswordsOfTheValue) {
  const struct {
    const char* value;
    std::vector<std::string> passwords;
  } cases[] = {
      {"http://a:1", {}},
      {"http://u:one@a:1,http://v:t%77o@b:2", {"one", "two"}},
      {"http://u:same@a:1,http://v:same@b:2", {"same", "same"}},
      {"http://u:pass,word@h:1", {"pass,word"}},
      {"http://h:1?x,http://u:s3cret@h2:2", {"s3cret"}},
      {"http://monitor:Secr3tPart,Tail99x@127.0.0.1:1", {"Secr3tPart,Tail99x"}},
      {"http://monitor:15692,Secr3tPart@127.0.0.1:1", {"15692,Secr3tPart"}},
      // Read from the first piece; the second, which seems to be an address
      // without a scheme of its own, reads "Tail99x", within it.
      {"http://monitor:1,Secr3tPart:Tail99x@h", {"1,Secr3tPart:Tail99x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passwordsInPluginSetting(c.value), c.passwords) << c.value;
  }
}

// A value of thousands of addresses is read whole, each password masked in
// the line and named for the log, once: one pass over the value, whatever
// the number of its addresses (how fast is measured by starting the
// exporter with such a value, not here).
TEST(PluginSetting, AValueOfThousandsOfAddresses) {
  constexpr std::size_t kAddresses = 9000;
  std::string readable, unreadable, nested;
  std::string maskedReadable, maskedUnreadable;
  std::vector<std::string> passwords;
  for (std::size_t i = 0; i < kAddresses; ++i) {
    const std::string n = std::to_string(i);
    const std::string comma = i == 0 ? "" : ",";
    readable += comma + "http://u" + n + ":pw" + n + "@h" + n + ":1/p";
    maskedReadable += comma + "http://u" + n + ":***@h" + n + ":1/p";
    unreadable += comma + "u" + n + ":pw" + n + "@h" + n + "/p";
    maskedUnreadable += comma + "u" + n + ":***@h" + n + "/p";
    // Without a slash, each address is read to the last "@" of the value.
    nested += comma + "u" + n + ":pw" + n;
    passwords.push_back("pw" + n);
  }
  nested += "@h";

  const PluginSetting setting = readPluginSetting(readable.c_str());
  EXPECT_FALSE(setting.unreadable);
  EXPECT_EQ(setting.plugins.size(), kAddresses);
  EXPECT_EQ(maskedPluginSetting(readable), maskedReadable);
  EXPECT_EQ(passwordsInPluginSetting(readable), passwords);

  const PluginSetting failing = readPluginSetting(unreadable.c_str());
  ASSERT_TRUE(failing.unreadable);
  EXPECT_EQ(failing.unreadable->text,
            "RMQ_PROMETHEUS_URL=\"" + maskedUnreadable +
                "\": address \"u0:***@h0/p\": unsupported protocol scheme \"u0\"");
  EXPECT_EQ(passwordsInPluginSetting(unreadable), passwords);

  // One password from the first colon to the "@", masked once and named
  // once; the ones read from later addresses lie within it.
  const PluginSetting allInOne = readPluginSetting(nested.c_str());
  ASSERT_TRUE(allInOne.unreadable);
  EXPECT_EQ(allInOne.unreadable->text,
            R"(RMQ_PROMETHEUS_URL="u0:***@h": address "u0:***": unsupported protocol scheme "u0")");
  const std::vector<std::string> named = passwordsInPluginSetting(nested);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], nested.substr(3, nested.size() - 5));
}

}  // namespace
