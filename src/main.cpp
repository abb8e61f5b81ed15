// tavrin-exporter: publishes the consumer count of RabbitMQ queues as
// metric lines over HTTP.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "endpoint/greeting_page.hpp"
#include "endpoint/http_service.hpp"
#include "options.hpp"
#include "scrape/management_transport.hpp"
#include "scrape/metrics_handler.hpp"

namespace {

void writeStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  diagnosticLog();  // the log exists, on standard error, before anything else

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back();
  Options& opts = mutableOptions();
  const CommandLineOutcome outcome = parseCommandLine(args, opts);
  switch (outcome.kind) {
    case CommandLineOutcome::Help:
      writeStandardError(usageText(opts.programName));
      return 0;
    case CommandLineOutcome::Rejected:
      writeStandardError(outcome.message + "\n" + usageText(opts.programName));
      return 2;
    case CommandLineOutcome::Run:
      break;
  }
  applyPasswordEnvironment(outcome, std::getenv(kPasswordEnvironmentVariable), opts);

  Router router;
  router.handle("/", rootHandler);
  router.handle("/metrics", MetricsHandler(opts, ManagementTransport::process(), diagnosticLog()));

  // The first service's error is dropped; the second's is the one reported.
  (void)HttpService(opts.listenPort, router).start();
  const Error last = HttpService(opts.listenPort, router).start();
  diagnosticLog().logLine(last);
  // Connection threads may still be serving requests with the router, the
  // options and the log. The line above has been handed to its destination
  // and nothing is buffered, so the process ends here, without returning
  // from main and tearing those down under the threads.
  std::_Exit(0);
}
