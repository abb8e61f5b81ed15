#include "scrape/plugin/plugin_request.hpp"

#include <string>
#include <utility>

#include "scrape/address/request_address.hpp"
#include "scrape/transport/management_transport.hpp"

namespace tavrin {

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
  const std::string shown = answer->address.redactedText();
  if (answer->status < 200 || answer->status > 299) {
    return Error{operationError(
        "Get", shown, "Prometheus plugin answered status " + std::to_string(answer->status))};
  }
  Result<PluginAnswer> read = readPluginAnswer(answer->body);
  if (!read) return Error{operationError("Get", shown, read.error().text)};
  // Every node's plugin names its node; an answer that names none is not a
  // node's, and the queues it counts could not be told to belong to one.
  if (read->Nodes.empty()) {
    return Error{
        operationError("Get", shown, "the answer names no node (no rabbitmq_identity_info)")};
  }
  return read;
}

}  // namespace tavrin
