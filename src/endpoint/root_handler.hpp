#pragma once
// The greeting page, answered at every path but /metrics.

#include "endpoint/answer/response_writer.hpp"
#include "endpoint/request/incoming_request.hpp"

namespace tavrin {

void rootHandler(ResponseWriter& writer, const IncomingRequest& request);

}  // namespace tavrin
