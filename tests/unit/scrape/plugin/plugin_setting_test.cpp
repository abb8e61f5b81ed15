// RMQ_PROMETHEUS_URL as main reads it: the plugin addresses and the request
// each scrape makes of them, a value that names none, and a value that
// cannot be read, shown with its passwords masked.

#include "scrape/plugin/plugin_setting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"http://u:bad%zz@h:1",
       R"(RMQ_PROMETHEUS_URL="http://u:***@h:1": address "http://u:***@h:1": invalid URL escape in password)"},
      // A comma in a password, written unescaped, cuts the address in two;
      // the password is masked whole all the same.
      {"http://u:pass,word@h:1",
       R"(RMQ_PROMETHEUS_URL="http://u:***@h:1": address "http://u:pass": invalid port ":pass" after host)"},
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

// The passwords main hands to the diagnostic log: every address's, decoded,
// a password with a comma whole.
TEST(PluginSetting, ThePasswordsOfTheValue) {
  const struct {
    const char* value;
    std::vector<std::string> passwords;
  } cases[] = {
      {"http://a:1", {}},
      {"http://u:one@a:1,http://v:t%77o@b:2", {"one", "two", "two"}},
      {"http://u:pass,word@h:1", {"pass,word"}},
      {"http://h:1?x,http://u:s3cret@h2:2", {"s3cret"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passwordsInPluginSetting(c.value), c.passwords) << c.value;
  }
}

}  // namespace
