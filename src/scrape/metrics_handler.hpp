#pragma once
// The scrape behind /metrics: the queue listing read from the management
// API, answered with one metric line per queue.

#include "endpoint/http_types.hpp"

class DiagnosticLog;
class ManagementTransport;
struct Options;

class MetricsHandler {
 public:
  // Each scrape reads `options` and sends through `transport`; its
  // failures go to `log`. All three outlive the handler.
  MetricsHandler(const Options& options, ManagementTransport& transport, DiagnosticLog& log)
      : options_(options), transport_(transport), log_(log) {}

  void operator()(ResponseWriter& writer, const IncomingRequest& request) const;

 private:
  const Options& options_;
  ManagementTransport& transport_;
  DiagnosticLog& log_;
};
