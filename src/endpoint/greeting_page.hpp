#pragma once
// The greeting page, answered at every path but /metrics.

#include "endpoint/http_types.hpp"

namespace tavrin {

void rootHandler(ResponseWriter& writer, const IncomingRequest& request);

}  // namespace tavrin
