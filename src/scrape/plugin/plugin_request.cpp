#include "scrape/plugin/plugin_request.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrape/address/request_address.hpp"
#include "scrape/transport/management_transport.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// The first node of `nodes` that is not its first; null when there is none.
const std::string* otherNode(const std::vector<std::string>& nodes) {
  for (const std::string& node : nodes) {
    if (node != nodes.front()) return &node;
  }
  return nullptr;
}

}  // namespace

Result<PluginAnswer> readPlugin(ManagementTransport& transport, const ApiRequest& request,
                                const ScrapeDeadline* deadline) {
  // The body is released with `answer` on every exit; what is kept of it
  // is the index of its counts.
  const FetchOutcome answer = transport.get(request, deadline);
  if (!answer) {
    const FetchFailure& failure = answer.error();
    // A body that could not be read is told by its cause alone; its line
    // names the plugin's address, as every line of a plugin does.
    if (failure.stage == FetchFailure::BodyFailed) {
      return Error{operationError("Get", request.address.redactedText(), failure.text)};
    }
    return Error{failure.text};
  }
  // The address as a failure line shows it, made only for a failure.
  const auto failed = [&](std::string_view cause) {
    return Error{operationError("Get", answer->address.redactedText(), cause)};
  };
  if (answer->status < 200 || answer->status > 299) {
    return failed("Prometheus plugin answered status " + std::to_string(answer->status));
  }
  Result<PluginAnswer> read = readPluginAnswer(answer->body, deadline);
  if (!read) return failed(read.error().text);
  // Every node's plugin names its node; an answer that names none is not a
  // node's, and the queues it counts could not be told to belong to one.
  if (read->Nodes.empty()) {
    return failed("the answer names no node (no rabbitmq_identity_info)");
  }
  // One node answers for itself. An answer that names two holds lines that
  // its node did not write (a label value with raw line feeds can forge
  // whole lines), and none of its counts can be told to be that node's.
  if (const std::string* other = otherNode(read->Nodes)) {
    return failed("the answer names more than one node (" + quoteText(read->Nodes.front()) +
                  " and " + quoteText(*other) +
                  " in rabbitmq_identity_info); no count of it is used");
  }
  return read;
}

}  // namespace tavrin
