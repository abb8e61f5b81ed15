#pragma once
// The scrape behind /metrics.

#include "endpoint/http_types.hpp"

void metricsHandler(ResponseWriter& writer, const IncomingRequest& request);
