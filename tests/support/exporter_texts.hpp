#pragma once
// What the exporter writes that tests compare its answers with, written out
// once: the greeting page and the metric line. Header-only, so that the
// fuzzing harnesses, built without the test support library, share it too.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::testing_support {

// The greeting page (docs/contract.md, C-greeting), line by line as its
// handler writes it, and whole.
inline constexpr std::string_view kGreetingFirstLine =
    "Welcome to TAVRIN RabbitMQ exporter version:  1.0\n";
inline constexpr std::string_view kGreetingSecondLine =
    "The metrics are available here: /metrics \n";
inline const std::string kGreeting = std::string(kGreetingFirstLine).append(kGreetingSecondLine);

// One metric line (C-metric-line), its label values given as the exporter
// writes them (escaped: `say \"hi\"`); with `vhost`, the third label of
// C-vhost-label.
inline std::string metricLine(std::string_view name, std::string_view node, long long consumers,
                              std::optional<std::string_view> vhost = std::nullopt) {
  std::string line = "ecallmgr_fs_conferences_shared{conference_name=\"";
  line.append(name).append("\", node_name=\"").append(node);
  if (vhost) line.append("\", vhost=\"").append(*vhost);
  return line.append("\"} ").append(std::to_string(consumers)).append("\n");
}

}  // namespace tavrin::testing_support
