#include "endpoint/root_handler.hpp"

#include "tavrin/version.hpp"

namespace tavrin {

// Checks and load balancers probe this page: docs/contract.md, C-greeting.
void rootHandler(ResponseWriter& writer, const IncomingRequest&) {
  // Two writes, one per line; "version: " ends with a space of its own.
  static const std::string first = std::string("Welcome to TAVRIN RabbitMQ exporter") + " " +
                                   "version: " + " " + std::string(kVersion) + "\n";
  writer.write(first);
  writer.write("The metrics are available here: /metrics \n");
}

}  // namespace tavrin
