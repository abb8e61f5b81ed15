#include "scrape/metrics_handler.hpp"

void metricsHandler(ResponseWriter&, const IncomingRequest&) {}
