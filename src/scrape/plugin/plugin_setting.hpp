#pragma once
// RMQ_PROMETHEUS_URL: the base address of the Prometheus plugin of each
// broker node, from which every scrape then takes its consumer counts. Read
// once, at start, by main; the scrape asks each address as built here.
//
// The value holds addresses separated by commas; blanks (spaces, tabs)
// around each are dropped, and empty ones skipped. A value that is empty or
// holds no address is no setting at all: the counts come from the
// management API's statistics, as without the variable. Each address is
// http or https, with a host, an optional path prefix and optional user
// information (sent as Basic authentication to that address alone), and no
// query or fragment; a slash at its end is dropped. A value with an address
// that is not such fails every scrape with one line naming the variable,
// its value shown with every password masked (see C-prometheus-url-line).
//
// The word "auto" alone (any letter case, blanks around it dropped) names
// no address: every scrape first asks the management API which plugin
// listeners the cluster's running nodes have, and reads those
// (plugin_overview.hpp; see C-prometheus-url-auto).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scrape/address/api_request.hpp"

namespace tavrin {

inline constexpr const char* kPrometheusUrlVariable = "RMQ_PROMETHEUS_URL";

// What each scrape asks of a plugin: GET BASE/metrics/detailed?family=
// queue_consumer_count, in the text format, with the address's own user
// information, if any, as Basic authentication.
inline constexpr std::string_view kPluginPath = "/metrics/detailed?family=queue_consumer_count";
inline constexpr std::string_view kPluginAccept = "text/plain;version=0.0.4";

inline constexpr std::string_view kDiscoverPlugins = "auto";

struct PluginSetting {
  // The request of each address, in the order written; empty when the
  // variable is unset or names no address, or its value cannot be read,
  // or is "auto".
  std::vector<ApiRequest> plugins;
  // The line every scrape fails with when the value cannot be read.
  std::optional<Error> unreadable;
  // "auto": each scrape finds the plugins in the management API's overview.
  bool discover = false;

  // Whether the counts come from the plugins (or no scrape can have any).
  bool set() const { return discover || !plugins.empty() || unreadable.has_value(); }
};

// Reads the variable's value; null: unset.
PluginSetting readPluginSetting(const char* value);

// The request each scrape makes of the plugin at `base` (an address without
// user information, query or fragment, and no "/" at its end), without
// authentication; fails with the address's parse line.
Result<ApiRequest> buildPluginRequest(std::string_view base);

// The value as a line shows it, every password of its addresses masked:
// also one whose address does not parse, or whose password holds a comma.
std::string maskedPluginSetting(std::string_view value);

// Every password the value's addresses hold, percent-decoded, each once (a
// password read from a later address that lies within one holding a comma
// is not named apart): what the diagnostic log keeps out of its lines.
std::vector<std::string> passwordsInPluginSetting(std::string_view value);

}  // namespace tavrin
