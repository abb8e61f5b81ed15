// RMQ_PROMETHEUS_URL=auto: the management API's overview as read, and the
// address of each node's plugin chosen from its listeners.

#include "scrape/plugin/plugin_overview.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tavrin;

// Each listener as "node protocol port ip", "-" for no bound address.
std::vector<std::string> listenersOf(const Overview& overview) {
  std::vector<std::string> out;
  for (const OverviewListener& l : overview.listeners) {
    // An absent bound address prints as "-", while one that is present but empty prints as nothing
    // after the last space, so the two stay distinct in a comparison.
    out.push_back(l.node + " " + l.protocol + " " + std::to_string(l.port) + " " +
                  l.boundAddress.value_or("-"));
  }
  return out;
}

// The scheme, host and port of a node's plugin from one listener: a bound
// address wins (never ip_address, which reads "::" whatever the binding);
// on every interface, the -url host for the node that answered and the host
// of its name for any other.
TEST(PluginOverview, TheHostAndSchemeOfEachPluginListener) {
  const std::string answering = "rabbit@a";
  const std::string urlHost = "broker.example";
  const struct {
    const char* what;
    // Filled by position: node, protocol, port, bound address. Reordering the members of
    // OverviewListener would change the meaning of every row.
    OverviewListener listener;
    // None where the listener is not a plugin's. Only the exact protocols http/prometheus and
    // https/prometheus give an address here; other letter case, plain http and http/web-stomp do
    // not.
    std::optional<std::string> base;
  } cases[] = {
      {"bound to an address",
       {"rabbit@b", "http/prometheus", 15692, "127.0.0.1"},
       "http://127.0.0.1:15692"},
      {"bound to an address, the answering node",
       {"rabbit@a", "http/prometheus", 15692, "10.0.0.7"},
       "http://10.0.0.7:15692"},
      {"bound to an IPv6 address",
       {"rabbit@b", "http/prometheus", 15692, "::1"},
       "http://[::1]:15692"},
      {"bound to an IPv6 address with a zone",
       {"rabbit@b", "http/prometheus", 1, "fe80::1%eth0"},
       "http://[fe80::1%25eth0]:1"},
      {"every IPv4 interface, the answering node",
       {"rabbit@a", "http/prometheus", 15692, "0.0.0.0"},
       "http://broker.example:15692"},
      {"every IPv4 interface, another node",
       {"rabbit@b-2.lan", "http/prometheus", 9, "0.0.0.0"},
       "http://b-2.lan:9"},
      {"every IPv6 interface", {"rabbit@b", "http/prometheus", 15692, "::"}, "http://b:15692"},
      {"every IPv6 interface, written long",
       {"rabbit@b", "http/prometheus", 15692, "0:0::0"},
       "http://b:15692"},
      {"no bound address, the answering node",
       {"rabbit@a", "http/prometheus", 15692, std::nullopt},
       "http://broker.example:15692"},
      {"no bound address, another node",
       {"rabbit@host-b", "http/prometheus", 15692, std::nullopt},
       "http://host-b:15692"},
      {"an empty bound address", {"rabbit@b", "http/prometheus", 15692, ""}, "http://b:15692"},
      {"a node name with two @", {"x@y@z", "http/prometheus", 1, std::nullopt}, "http://y@z:1"},
      {"a node name without @",
       {"rabbit", "http/prometheus", 15692, std::nullopt},
       "http://rabbit:15692"},
      {"TLS", {"rabbit@b", "https/prometheus", 15691, std::nullopt}, "https://b:15691"},
      {"TLS, the answering node",
       {"rabbit@a", "https/prometheus", 15691, "::"},
       "https://broker.example:15691"},
      {"the management API's own listener",
       {"rabbit@b", "http", 15672, std::nullopt},
       std::nullopt},
      {"AMQP", {"rabbit@b", "amqp", 5672, std::nullopt}, std::nullopt},
      {"clustering", {"rabbit@b", "clustering", 25672, "0.0.0.0"}, std::nullopt},
      {"a protocol in other letters",
       {"rabbit@b", "HTTP/prometheus", 15692, std::nullopt},
       std::nullopt},
      {"a web socket plugin", {"rabbit@b", "http/web-stomp", 15674, std::nullopt}, std::nullopt},
  };
  // Three rows rest on finer rules. The zone's % is itself escaped in a URL, so fe80::1%eth0
  // becomes [fe80::1%25eth0]. The host of x@y@z starts after the first @, which gives y@z. And
  // 0:0::0 has to be recognised as the all-zero address by its value, since its spelling differs
  // from "::".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are optionals, so a row without a base passes only when no address at all is
    // returned.
    EXPECT_EQ(pluginBaseAddress(c.listener, answering, urlHost), c.base);
  }
  // An IPv6 -url host goes in brackets too.
  EXPECT_EQ(
      pluginBaseAddress({"rabbit@a", "http/prometheus", 15692, std::nullopt}, "rabbit@a", "::1"),
      "http://[::1]:15692");
}

// The overview as RabbitMQ 3.10 writes it, trimmed, and what of it is kept:
// a listener without node, protocol or port is left out; a value of the
// wrong kind is skipped as if its member were not there.
TEST(PluginOverview, TheOverviewDecoded) {
  const struct {
    const char* what;
    std::string body;
    // None when the top-level node is missing or is not a string, as with the number 7. That alone
    // does not fail the decoding.
    std::optional<std::string> node;
    // In the form of listenersOf and in the order of the body, with the listeners that were left
    // out simply absent.
    std::vector<std::string> listeners;
  } cases[] = {
      {"as the broker writes it",
       R"({"node":"rabbit@a","listeners":[)"
       R"({"node":"rabbit@a","protocol":"amqp","ip_address":"::","port":5672,"socket_opts":[]},)"
       R"({"node":"rabbit@a","protocol":"http/prometheus","ip_address":"::","port":15692,)"
       R"("socket_opts":{"cowboy_opts":{"sendfile":false},"ip":"127.0.0.1","port":15692}},)"
       R"({"node":"rabbit@b","protocol":"http/prometheus","ip_address":"::","port":15693,)"
       R"("socket_opts":{"port":15693}}]})",
       "rabbit@a",
       {"rabbit@a amqp 5672 -", "rabbit@a http/prometheus 15692 127.0.0.1",
        "rabbit@b http/prometheus 15693 -"}},
      {"members in any order, escapes, names in parts",
       R"({"listeners":[{"port":1,"socket_opts":{"ip":"\u003a\u003a1"},"protocol":"http\/prometheus",)"
       R"("n\u006fde":"rabbit@\u0062"}],"node":"rabbit@a"})",
       "rabbit@a",
       {"rabbit@b http/prometheus 1 ::1"}},
      {"values of the wrong kind",
       R"({"node":7,"listeners":[)"
       R"({"node":"n","protocol":"http/prometheus","port":"15692"},)"
       R"({"node":"n","protocol":"http/prometheus","port":1.5},)"
       R"({"node":"n","protocol":"http/prometheus","port":0},)"
       R"({"node":"n","protocol":"http/prometheus","port":65536},)"
       R"({"node":"n","protocol":"http/prometheus","port":18446744073709551615},)"
       R"({"node":null,"protocol":"http/prometheus","port":1},)"
       R"({"node":"n","protocol":["http/prometheus"],"port":1},)"
       R"({"node":"n","protocol":"http/prometheus","port":2,"socket_opts":{"ip":[127,0,0,1]}},)"
       R"({"node":"n","protocol":"http/prometheus","port":3,"socket_opts":"0.0.0.0"},)"
       R"({"node":"n","node":5,"protocol":"x","port":4,"port":false},)"
       R"("a listener",[],null,7]})",
       std::nullopt,
       {"n http/prometheus 2 -", "n http/prometheus 3 -", "n x 4 -"}},
      {"no listener", R"({"node":"rabbit@a","listeners":[]})", "rabbit@a", {}},
      {"the last listeners member is read",
       R"({"listeners":[{"node":"x","protocol":"p","port":1}],"listeners":[{"node":"y","protocol":"p","port":2}]})",
       std::nullopt,
       {"y p 2 -"}},
      {"other members, deep or long, are skipped",
       R"({"a_member_name_longer_than_any_read":{"listeners":[{"node":"x","protocol":"p","port":1}]},)"
       R"("node":"rabbit@a","listeners":[{"node":"y","protocol":"p","port":2,"x":[[[{}]]]}]})",
       "rabbit@a",
       {"y p 2 -"}},
  };
  // In the wrong-kind row a port must be a whole number from 1 to 65535. The range has to be
  // checked before narrowing to 16 bits, because 18446744073709551615 would otherwise turn into
  // the valid-looking 65535. A bad socket_opts costs only the bound address, so ports 2 and 3 stay
  // with "-". A repeated member of the wrong kind does not erase the good one before it: node n
  // and port 4 survive the later 5 and false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<Overview> overview = decodeOverview(c.body);
    // ASSERT leaves the whole test at the first failure, which keeps the lines below from reading
    // a value that is not there; the remaining rows are then not run.
    ASSERT_TRUE(overview) << overview.error().text;
    EXPECT_EQ(overview->node, c.node);
    EXPECT_EQ(listenersOf(*overview), c.listeners);
  }
}

// Two failures are told apart: a body that is not exactly one JSON value, and valid JSON without
// an array of listeners at its top level. Text after a complete overview counts as the first kind,
// even though the listeners were already read by then.
TEST(PluginOverview, AnAnswerThatIsNoOverview) {
  const std::string notJson = "the answer is not JSON";
  const std::string noListeners = "the answer is not an overview (no array of listeners)";
  const struct {
    std::string body;
    std::string cause;
  } cases[] = {
      {"", notJson},
      {"<html>Bad Gateway</html>", notJson},
      {R"({"node":"rabbit@a","listeners":[)", notJson},
      {R"({"listeners":[]} {})", notJson},
      {R"({"listeners":[]}x)", notJson},
      {R"({"node":"rabbit@a"})", noListeners},
      {R"({"error":"not_authorized","reason":"Login failed"})", noListeners},
      {R"({"listeners":{"node":"rabbit@a"}})", noListeners},
      {R"({"listeners":null})", noListeners},
      {R"({"listeners":[],"listeners":"none"})", noListeners},
      {R"([{"node":"rabbit@a","protocol":"http/prometheus","port":15692}])", noListeners},
      {R"("listeners")", noListeners},
      {"null", noListeners},
  };
  // A repeated listeners member is judged by its last value, so an array followed by "none" fails.
  // This is stricter than for the members inside a listener, where a later value of the wrong kind
  // is skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Result<Overview> overview = decodeOverview(c.body);
    ASSERT_FALSE(overview);
    EXPECT_EQ(overview.error().text, c.cause);
  }
}

// A broker whose statistics are off leaves the listeners out of its
// overview and says so; the running nodes then come from its node listing.
TEST(PluginOverview, WithTheStatisticsOffTheNodeListingInstead) {
  // The flag makes the missing array acceptable: decoding succeeds, and listed being false tells
  // the caller that no listeners were given, as opposed to an empty list.
  const Result<Overview> off = decodeOverview(R"({"disable_stats":true,"node":"rabbit@a"})");
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_TRUE(off->statisticsOff);
  EXPECT_FALSE(off->listed);
  EXPECT_EQ(off->node, "rabbit@a");
  const Result<Overview> on =
      decodeOverview(R"({"disable_stats":false,"node":"rabbit@a","listeners":[]})");
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->statisticsOff);
  EXPECT_TRUE(on->listed);
  // The exception is narrow. The flag must be the boolean true, so false and the string "true" do
  // not excuse a missing array, and a listeners member that is present but null fails even with
  // the flag set.
  for (const char* body : {R"({"disable_stats":false,"node":"rabbit@a"})",
                           R"({"disable_stats":"true","node":"rabbit@a"})",
                           R"({"disable_stats":true,"listeners":null})"}) {
    SCOPED_TRACE(body);
    const Result<Overview> overview = decodeOverview(body);
    ASSERT_FALSE(overview);
    EXPECT_EQ(overview.error().text, "the answer is not an overview (no array of listeners)");
  }

  const struct {
    std::string body;
    // An empty vector is a different result from none: "[]" is a valid listing in which no node
    // runs.
    std::optional<std::vector<std::string>> running;  // none: not a node listing
  } cases[] = {
      {R"([{"name":"rabbit@b","running":true,"type":"disc"},{"name":"rabbit@a","running":true}])",
       std::vector<std::string>{"rabbit@b", "rabbit@a"}},
      {R"([{"name":"rabbit@b","running":false},{"running":true},{"name":"rabbit@c"},)"
       R"({"name":7,"running":true},{"name":"rabbit@d","running":"true"},"rabbit@e",)"
       R"({"name":"rabbit@f","running":true,"listeners":[{"name":"x","running":true}]}])",
       std::vector<std::string>{"rabbit@f"}},
      {"[]", std::vector<std::string>{}},
      {R"({"listeners":[{"name":"rabbit@a","running":true}]})", std::nullopt},
      {R"({"name":"rabbit@a","running":true})", std::nullopt},
      {"null", std::nullopt},
  };
  // In the second row only rabbit@f is kept. The others have running false, missing or a string,
  // or a name missing or a number, or are no object at all. The x nested inside rabbit@f must not
  // be taken for a node of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Result<std::vector<std::string>> running = decodeRunningNodes(c.body);
    if (!c.running) {
      ASSERT_FALSE(running);
      EXPECT_EQ(running.error().text, "the answer is not a node listing (no array of nodes)");
      continue;
    }
    ASSERT_TRUE(running) << running.error().text;
    // The order of the listing is kept, not sorted: rabbit@b stays ahead of rabbit@a.
    EXPECT_EQ(*running, *c.running);
  }
  // Text that breaks off is reported as bad JSON, not as a missing array, although it starts like
  // a listing.
  EXPECT_EQ(decodeRunningNodes("[{").error().text, "the answer is not JSON");
}

// What a scrape asks from an overview: one request for each plugin
// listener (the same address of one node once), the nodes that run and
// the nodes with a plugin.
TEST(PluginOverview, ThePluginsAndNodesOfAnOverview) {
  // Built by hand, so that only the choice of plugins is tested here and not the decoding.
  Overview overview;
  overview.node = "rabbit@a";
  overview.listeners = {
      {"rabbit@a", "amqp", 5672, std::nullopt},
      {"rabbit@a", "http/prometheus", 15692, "0.0.0.0"},
      {"rabbit@a", "http/prometheus", 15692, "::"},  // the same address again
      {"rabbit@b", "clustering", 25672, std::nullopt},
      {"rabbit@b", "https/prometheus", 15691, std::nullopt},
      {"rabbit@b", "http/prometheus", 15692, "10.1.1.2"},
      {"rabbit@c", "amqp", 5672, std::nullopt},
  };
  const Result<FoundPlugins> found = pluginsOfOverview(overview, "mq.lan");
  ASSERT_TRUE(found) << found.error().text;
  std::vector<std::string> requests;
  for (const ApiRequest& request : found->plugins) {
    EXPECT_EQ(request.accept, "text/plain;version=0.0.4");
    // The requests to the plugins carry no credentials.
    EXPECT_EQ(request.authorization, "");
    requests.push_back(request.address.text());
  }
  const std::string path = "/metrics/detailed?family=queue_consumer_count";
  EXPECT_EQ(requests,
            (std::vector<std::string>{"http://mq.lan:15692" + path, "https://b:15691" + path,
                                      "http://10.1.1.2:15692" + path}));
  // Runs parallel to the plugins, one node name for each request at the same index, which is why
  // rabbit@b appears twice.
  EXPECT_EQ(found->pluginNodes, (std::vector<std::string>{"rabbit@a", "rabbit@b", "rabbit@b"}));
  // A listener of any protocol shows that its node runs, so rabbit@c counts with AMQP alone. Each
  // node is named once, in order of first appearance.
  EXPECT_EQ(found->runningNodes, (std::vector<std::string>{"rabbit@a", "rabbit@b", "rabbit@c"}));
  EXPECT_EQ(found->nodesWithPlugin, (std::vector<std::string>{"rabbit@a", "rabbit@b"}));

  // Without the answering node's name, no listener takes the -url host.
  overview.node.reset();
  const Result<FoundPlugins> unnamed = pluginsOfOverview(overview, "mq.lan");
  ASSERT_TRUE(unnamed);
  // The first plugin is still the one on rabbit@a, now addressed by the host in its node name, as
  // any other node would be.
  EXPECT_EQ(unnamed->plugins[0].address.text(), "http://a:15692" + path);

  // A node name whose host is no host fails with the address's parse line.
  overview.listeners = {{"rabbit@bad host", "http/prometheus", 15692, std::nullopt}};
  // One unusable address fails the whole call; the listener is not dropped quietly.
  const Result<FoundPlugins> bad = pluginsOfOverview(overview, "mq.lan");
  ASSERT_FALSE(bad);
  // Only the address is looked for, as the rest of the message is the parser's wording.
  EXPECT_NE(bad.error().text.find("http://bad host:15692"), std::string::npos) << bad.error().text;
}

}  // namespace
