#include "scrape/plugin/plugin_overview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "scrape/address/request_address.hpp"
#include "scrape/plugin/plugin_setting.hpp"
#include "scrape/transport/management_transport.hpp"
#include "text/host_port.hpp"

namespace tavrin {

namespace {

namespace json = boost::json;

// The overview's values lie two containers deep at most; what is deeper
// is skipped, but a body nested past this is no overview of a broker's.
constexpr std::size_t kMaxDepth = 1000;
// No member name the decoder reads is longer.
constexpr std::size_t kLongestName = 16;

// The container the handler stands in while it is not skipping.
enum class Level { Document, Top, Listeners, Listener, SocketOpts };

// Where the next value goes.
enum class Place {
  Top,         // the whole answer
  Listeners,   // the top-level "listeners"
  Element,     // an element of that array
  AnswerNode,  // the top-level "node"
  Node,        // a listener's "node", "protocol", "port", "socket_opts"
  Protocol,
  Port,
  SocketOpts,
  Ip,             // socket_opts' "ip"
  StatisticsOff,  // the top-level "disable_stats"
  Running,        // a node's "running", in the node listing
  Ignored
};

bool isText(Place place) {
  return place == Place::AnswerNode || place == Place::Node || place == Place::Protocol ||
         place == Place::Ip;
}

// Reads the overview, or with `nodeListing` the node listing: a bare array
// of nodes, each read as a listener is, its "name" as its node and its
// "running" kept.
class OverviewHandler {
 public:
  explicit OverviewHandler(bool nodeListing) : nodeListing_(nodeListing) {}

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const Place place = here();
    if (place == Place::Top && !nodeListing_) {
      level_ = Level::Top;
      topIsObject_ = true;
    } else if (place == Place::Element) {
      level_ = Level::Listener;
      listener_ = {};
      hasNode_ = hasProtocol_ = hasPort_ = running_ = false;
    } else if (place == Place::SocketOpts) {
      level_ = Level::SocketOpts;
    } else {
      notTaken(place);
      skipped_ = 1;
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skipped_ > 0) {
      --skipped_;
    } else if (level_ == Level::Listener) {
      if (nodeListing_ ? hasNode_ && running_ : hasNode_ && hasProtocol_ && hasPort_) {
        overview_.listeners.push_back(std::move(listener_));
      }
      level_ = Level::Listeners;
    } else if (level_ == Level::SocketOpts) {
      level_ = Level::Listener;
    } else {
      level_ = Level::Document;
    }
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const Place place = here();
    if (place == Place::Listeners || (place == Place::Top && nodeListing_)) {
      // The last "listeners" member is the one read.
      level_ = Level::Listeners;
      overview_.listeners.clear();
      listenersIsArray_ = true;
      listenersWritten_ = true;
    } else {
      notTaken(place);
      skipped_ = 1;
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      // Only the listeners array (the node listing) is ever entered.
      level_ = nodeListing_ ? Level::Document : Level::Top;
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ == 0) addToName(s);
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ > 0) return true;
    addToName(s);
    pending_ = nameTooLong_ ? Place::Ignored : member(name_);
    name_.clear();
    nameTooLong_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ == 0 && isText(here())) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ > 0) return true;
    const Place place = here();
    if (!isText(place)) {
      notTaken(place);
      return true;
    }
    text_.append(s.data(), s.size());
    switch (place) {
      case Place::AnswerNode:
        overview_.node = std::move(text_);
        break;
      case Place::Node:
        listener_.node = std::move(text_);
        hasNode_ = true;
        break;
      case Place::Protocol:
        listener_.protocol = std::move(text_);
        hasProtocol_ = true;
        break;
      default:
        listener_.boundAddress = std::move(text_);
        break;
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    if (skipped_ > 0) return true;
    const Place place = here();
    if (place == Place::Port && value >= 1 && value <= 65535 && !nodeListing_) {
      listener_.port = value;
      hasPort_ = true;
    } else {
      notTaken(place);
    }
    return true;
  }

  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return otherScalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return otherScalar(); }
  bool on_bool(bool value, json::error_code&) {
    if (skipped_ > 0) return true;
    const Place place = here();
    if (place == Place::StatisticsOff) {
      overview_.statisticsOff = value;
    } else if (place == Place::Running) {
      running_ = value;
    } else {
      notTaken(place);
    }
    return true;
  }
  bool on_null(json::error_code&) { return otherScalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool isObject() const { return topIsObject_; }
  // Whether the overview's (last) "listeners", or the node listing, is an
  // array.
  bool listed() const { return listenersIsArray_; }
  bool listenersWritten() const { return listenersWritten_; }
  Overview take() { return std::move(overview_); }

 private:
  // The place of the value that starts now.
  Place here() const {
    switch (level_) {
      case Level::Document:
        return Place::Top;
      case Level::Listeners:
        return Place::Element;
      case Level::Top:
      case Level::Listener:
      case Level::SocketOpts:
        break;
    }
    return pending_;
  }

  Place member(std::string_view name) const {
    switch (level_) {
      case Level::Top:
        if (name == "node") return Place::AnswerNode;
        if (name == "listeners") return Place::Listeners;
        if (name == "disable_stats") return Place::StatisticsOff;
        break;
      case Level::Listener:
        if (nodeListing_) {
          if (name == "name") return Place::Node;
          if (name == "running") return Place::Running;
          break;
        }
        if (name == "node") return Place::Node;
        if (name == "protocol") return Place::Protocol;
        if (name == "port") return Place::Port;
        if (name == "socket_opts") return Place::SocketOpts;
        break;
      case Level::SocketOpts:
        if (name == "ip") return Place::Ip;
        break;
      case Level::Document:
      case Level::Listeners:
        break;
    }
    return Place::Ignored;
  }

  void addToName(json::string_view s) {
    if (nameTooLong_) return;
    if (name_.size() + s.size() > kLongestName) {
      nameTooLong_ = true;
      name_.clear();
      return;
    }
    name_.append(s.data(), s.size());
  }

  // A value its place does not take: skipped as if its member were not
  // there; a "listeners" that is not an array is no list of listeners.
  void notTaken(Place place) {
    if (place == Place::Listeners) {
      overview_.listeners.clear();
      listenersIsArray_ = false;
      listenersWritten_ = true;
    }
  }

  bool otherScalar() {
    if (skipped_ == 0) notTaken(here());
    return true;
  }

  const bool nodeListing_;
  Level level_ = Level::Document;
  Place pending_ = Place::Ignored;  // selected by the last member name
  std::size_t skipped_ = 0;         // containers open in a value skipped whole
  std::string name_;                // a member name gathered from its parts
  bool nameTooLong_ = false;
  std::string text_;  // a kept text gathered from its parts
  bool topIsObject_ = false;
  bool listenersIsArray_ = false;
  bool listenersWritten_ = false;  // a "listeners" member, of any kind
  OverviewListener listener_;
  bool hasNode_ = false;
  bool hasProtocol_ = false;
  bool hasPort_ = false;
  bool running_ = false;
  Overview overview_;
};

// 0.0.0.0 and :: in any spelling: a listener on every interface.
bool isWildcard(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
  }
  return false;
}

// Adds `text` to `list` unless `seen` holds it already.
void addOnce(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
             const std::string& text) {
  if (seen.insert(text).second) list.push_back(text);
}

// Parses `body` whole with `parser`; false when it is not JSON.
bool parseWhole(std::string_view body, json::basic_parser<OverviewHandler>& parser) {
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  return !body.empty() && !ec && used == body.size() && parser.done();
}

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// The body of a 2xx answer to `request`, or the line that fails the scrape.
Result<std::string> answerBody(ManagementTransport& transport, const ApiRequest& request,
                               const ScrapeDeadline* deadline, std::string& shown) {
  FetchOutcome answer = transport.get(request, deadline);
  shown = request.address.redactedText();
  if (!answer) {
    const FetchFailure& failure = answer.error();
    if (failure.stage == FetchFailure::BodyFailed) {
      return Error{operationError("Get", shown, failure.text)};
    }
    return Error{failure.text};
  }
  shown = answer->address.redactedText();
  if (answer->status < 200 || answer->status > 299) {
    return Error{operationError(
        "Get", shown, "management API answered status " + std::to_string(answer->status))};
  }
  return Result<std::string>(boost::system::in_place_value, std::move(answer->body));
}

}  // namespace

Result<Overview> decodeOverview(std::string_view body) {
  json::basic_parser<OverviewHandler> parser(parseOptions(), false);
  if (!parseWhole(body, parser)) return Error{"the answer is not JSON"};
  OverviewHandler& handler = parser.handler();
  Overview overview = handler.take();
  overview.listed = handler.listed();
  // With its statistics off the broker leaves its listeners out.
  if (!handler.isObject() ||
      (!overview.listed && (!overview.statisticsOff || handler.listenersWritten()))) {
    return Error{"the answer is not an overview (no array of listeners)"};
  }
  if (!overview.listed) overview.listeners.clear();
  return overview;
}

Result<std::vector<std::string>> decodeRunningNodes(std::string_view body) {
  json::basic_parser<OverviewHandler> parser(parseOptions(), true);
  if (!parseWhole(body, parser)) return Error{"the answer is not JSON"};
  if (!parser.handler().listed()) {
    return Error{"the answer is not a node listing (no array of nodes)"};
  }
  std::vector<std::string> running;
  for (OverviewListener& node : parser.handler().take().listeners) {
    running.push_back(std::move(node.node));
  }
  return running;
}

std::optional<std::string> pluginBaseAddress(const OverviewListener& listener,
                                             std::string_view answeringNode,
                                             std::string_view urlHost) {
  std::string_view scheme;
  if (listener.protocol == "http/prometheus") {
    scheme = "http";
  } else if (listener.protocol == "https/prometheus") {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  std::string_view host;
  if (listener.boundAddress && !listener.boundAddress->empty() &&
      !isWildcard(*listener.boundAddress)) {
    host = *listener.boundAddress;
  } else if (listener.node == answeringNode) {
    host = urlHost;
  } else {
    host = listener.node;
    if (const std::size_t at = host.find('@'); at != std::string_view::npos) {
      host.remove_prefix(at + 1);
    }
  }
  return std::string(scheme) + "://" + joinHostPortForAddress(host, std::to_string(listener.port));
}

Result<FoundPlugins> pluginsOfOverview(const Overview& overview, std::string_view urlHost) {
  FoundPlugins found;
  std::unordered_set<std::string> running;
  std::unordered_set<std::string> withPlugin;
  std::unordered_set<std::string> read;  // node and base address, a line feed between
  // An answer that does not name its node has no listener of the -url host
  // (no node's name holds a line feed).
  const std::string_view answering = overview.node ? std::string_view(*overview.node) : "\n";
  for (const OverviewListener& listener : overview.listeners) {
    addOnce(found.runningNodes, running, listener.node);
    const std::optional<std::string> base = pluginBaseAddress(listener, answering, urlHost);
    if (!base) continue;
    addOnce(found.nodesWithPlugin, withPlugin, listener.node);
    if (!read.insert(listener.node + "\n" + *base).second) continue;
    Result<ApiRequest> request = buildPluginRequest(*base);
    if (!request) return request.error();
    found.plugins.push_back(std::move(*request));
    found.pluginNodes.push_back(listener.node);
  }
  return found;
}

Result<FoundPlugins> findPlugins(ManagementTransport& transport, std::string_view url,
                                 std::string_view username, std::string_view password,
                                 const ScrapeDeadline* deadline) {
  Result<ApiRequest> request = buildGetRequest(std::string(url) + std::string(kOverviewPath));
  if (!request) return request.error();
  setBasicAuth(*request, username, password);
  // The -url host, as the request to it names it: the address of the node
  // that answers it.
  const std::string urlHost = request->address.hostname();

  std::string shown;
  Result<std::string> body = answerBody(transport, *request, deadline, shown);
  if (!body) return body.error();
  Result<Overview> overview = decodeOverview(*body);
  if (!overview) return Error{operationError("Get", shown, overview.error().text)};
  if (overview->listed) return pluginsOfOverview(*overview, urlHost);

  // The statistics are off: the running nodes from the node listing, each
  // with its plugin where the plugin listens by default.
  Result<ApiRequest> nodesRequest = buildGetRequest(std::string(url) + std::string(kNodesPath));
  if (!nodesRequest) return nodesRequest.error();
  setBasicAuth(*nodesRequest, username, password);
  body = answerBody(transport, *nodesRequest, deadline, shown);
  if (!body) return body.error();
  Result<std::vector<std::string>> running = decodeRunningNodes(*body);
  if (!running) return Error{operationError("Get", shown, running.error().text)};
  for (std::string& node : *running) {
    overview->listeners.push_back(
        {std::move(node), "http/prometheus", kDefaultPluginPort, std::nullopt});
  }
  return pluginsOfOverview(*overview, urlHost);
}

}  // namespace tavrin
