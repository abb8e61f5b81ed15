#pragma once
// RMQ_PROMETHEUS_URL=auto: the Prometheus plugin of every running node of
// the cluster, found by each scrape in the management API's overview.
//
// GET URL/api/overview?columns=node,listeners (a small answer, whatever the
// number of queues) names the node that answered ("node") and lists the
// listeners of every running node ("listeners"): each with its node, its
// protocol, its port and, in "socket_opts", the address it is bound to when
// the operator set one. A listener whose protocol is http/prometheus or
// https/prometheus is that node's plugin; the address the exporter reads it
// at is chosen by pluginBaseAddress below.
//
// A broker whose management statistics are off (management_agent.
// disable_metrics_collector) leaves the listeners out of its overview, and
// says so ("disable_stats": true); no other answer of its management API
// names them. Then the running nodes come from GET URL/api/nodes?columns=
// name,running, and each node's plugin is taken to listen where it does by
// default: http, port 15692.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scrape/address/api_request.hpp"

namespace tavrin {

class ManagementTransport;
struct ScrapeDeadline;  // scrape/transport/deadline.hpp

// The path and query the overview is asked with, after -url. With
// "listeners" alone the broker leaves out the answering node's "node".
// "disable_stats" tells an overview without listeners from one with none.
inline constexpr std::string_view kOverviewPath =
    "/api/overview?columns=node,listeners,disable_stats";
// The running nodes, asked when the overview lists no listeners.
inline constexpr std::string_view kNodesPath = "/api/nodes?columns=name,running";
// Where the plugin listens unless told otherwise.
inline constexpr std::int64_t kDefaultPluginPort = 15692;

// One listener of the overview, as far as it was read.
struct OverviewListener {
  std::string node;
  std::string protocol;
  std::int64_t port = 0;
  // socket_opts.ip when it is a text: the address the listener is bound to.
  std::optional<std::string> boundAddress;
};

struct Overview {
  // The top-level "node" when it is a text: the node that answered.
  std::optional<std::string> node;
  // The top-level "disable_stats" is true: the statistics are off.
  bool statisticsOff = false;
  // Whether the answer has an array of listeners (the last "listeners").
  bool listed = false;
  // The listeners that have a node, a protocol (texts) and a port (an
  // integer from 1 to 65535), in the answer's order.
  std::vector<OverviewListener> listeners;
};

// Reads the overview with a streaming parser, keeping only what is above.
// A value of another kind than its member's is skipped as if the member
// were not there; a listener without a node, protocol or port is left out,
// as is an element of "listeners" that is not an object. Fails with the
// cause a line gives after `Get "ADDRESS": `: "the answer is not JSON", or,
// when the top level is not an object whose (last) "listeners" is an array
// (or, with no "listeners" member at all, whose "disable_stats" is true:
// `listed` false), "the answer is not an overview (no array of listeners)".
// Running out of memory throws std::bad_alloc.
Result<Overview> decodeOverview(std::string_view body);

// The nodes of the node listing (a bare array of objects) whose "running"
// is true, by their "name", in its order; read and failing as the overview
// is ("the answer is not a node listing (no array of nodes)").
Result<std::vector<std::string>> decodeRunningNodes(std::string_view body);

// The base address of the plugin `listener` is, or nothing when its
// protocol is not http/prometheus or https/prometheus. The scheme is the
// protocol's; the port the listener's; the host its bound address when that
// is a specific one (not 0.0.0.0 or ::, in any spelling; an IPv6 address in
// brackets); otherwise `urlHost` (the host of -url, without brackets or
// port) for `answeringNode`, which -url reaches, and for every other node
// the part of its name after the first "@" (the whole name when it has
// none).
std::optional<std::string> pluginBaseAddress(const OverviewListener& listener,
                                             std::string_view answeringNode,
                                             std::string_view urlHost);

// What a scrape learns from the overview.
struct FoundPlugins {
  // The request of each plugin listener, in the overview's order, and the
  // node whose listener it is; a base address that two listeners of one
  // node give is read once.
  std::vector<ApiRequest> plugins;
  std::vector<std::string> pluginNodes;
  // Every node the overview names (its running nodes), and those of them
  // with a plugin listener; each once, in the overview's order.
  std::vector<std::string> runningNodes;
  std::vector<std::string> nodesWithPlugin;
};

// The plugins of the overview, given a decoded answer and the -url host.
// Fails with the parse line of a base address that is no address.
Result<FoundPlugins> pluginsOfOverview(const Overview& overview, std::string_view urlHost);

// Asks GET `url` + kOverviewPath (and, with the statistics off, `url` +
// kNodesPath) with `username` and `password` as Basic authentication,
// through `transport` under `deadline` (if any), and gives the plugins; or
// the one line that fails the scrape: the request's own line when it cannot
// be built or brings no answer (a body that could not be read is named by
// the address), "Get \"ADDRESS\": management API answered status N" outside
// 200-299, or the decode's cause after the address.
Result<FoundPlugins> findPlugins(ManagementTransport& transport, std::string_view url,
                                 std::string_view username, std::string_view password,
                                 const ScrapeDeadline* deadline);

}  // namespace tavrin
