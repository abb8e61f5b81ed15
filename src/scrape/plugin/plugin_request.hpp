#pragma once
// One plugin's answer as a scrape asks for it: through the transport the
// management API's requests take (its pool, trust store, proxies, gzip,
// redirects and the scrape's deadline), and read as the text format.

#include "error.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/plugin/plugin_answer.hpp"

namespace tavrin {

class ManagementTransport;
struct ScrapeDeadline;  // scrape/transport/deadline.hpp

// The plugin's answer to `request` (plugin_setting.hpp builds it); or the
// one line that fails the scrape, "Get \"ADDRESS\": CAUSE" with the
// password masked, when the request brought no answer (the transport's
// causes, a body that could not be read included), when the answer's
// status is outside 200-299 ("Prometheus plugin answered status N"), is
// not in the text format ("the answer is not in the Prometheus text format
// (line N)"), or names no node ("the answer names no node (no
// rabbitmq_identity_info)": an answer that is not a RabbitMQ node's), or
// names two ("the answer names more than one node (...)": lines its node did
// not write); or, past the deadline, the deadline's line. The answer's own
// failures are readPluginAnswer's.
// Running out of memory throws std::bad_alloc. Safe to call from several
// threads at once.
Result<PluginAnswer> readPlugin(ManagementTransport& transport, const ApiRequest& request,
                                const ScrapeDeadline* deadline);

}  // namespace tavrin
