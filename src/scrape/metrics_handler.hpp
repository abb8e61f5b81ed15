#pragma once
// The scrape behind /metrics: the queue listing read from the management
// API, with the consumer counts of its statistics or, when RMQ_PROMETHEUS_URL
// names them, of the broker nodes' Prometheus plugins, answered with one
// metric line per queue.

#include <string>
#include <utility>

#include "endpoint/answer/response_writer.hpp"
#include "endpoint/request/incoming_request.hpp"
#include "scrape/listing/listing_walk.hpp"
#include "scrape/plugin/plugin_setting.hpp"

namespace tavrin {

class DiagnosticLog;
class ManagementTransport;

// What every scrape is made with: main gives the option values.
struct ScrapeSettings {
  ListingSource listing;
  // The path by which the program was invoked (its argument 0): the tag of
  // the system-log connection each scrape opens is its last element.
  std::string invocationPath;
  // Where the counts come from when set (RMQ_PROMETHEUS_URL).
  PluginSetting plugins = {};
};

class MetricsHandler {
 public:
  // Each scrape reads the listing `settings` name through `transport`, and
  // points `log` at the system log, where its failures then go. The
  // transport and the log outlive the handler.
  MetricsHandler(ScrapeSettings settings, ManagementTransport& transport, DiagnosticLog& log)
      : settings_(std::move(settings)), transport_(transport), log_(log) {}

  void operator()(ResponseWriter& writer, const IncomingRequest& request) const;

 private:
  ScrapeSettings settings_;
  ManagementTransport& transport_;
  DiagnosticLog& log_;
};

}  // namespace tavrin
