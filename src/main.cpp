// tavrin-exporter: publishes the consumer count of RabbitMQ queues as
// metric lines over HTTP.

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "diag/standard_streams.hpp"
#include "endpoint/http_service.hpp"
#include "endpoint/root_handler.hpp"
#include "endpoint/router.hpp"
#include "options.hpp"
#include "scrape/address/password_masking.hpp"
#include "scrape/environment/proxy_choice.hpp"
#include "scrape/metrics_handler.hpp"
#include "scrape/plugin/plugin_setting.hpp"
#include "scrape/transport/management_transport.hpp"
#include "text/system_error_text.hpp"

namespace {

// Every password the process knows, for the diagnostic log to keep out of
// its lines whatever forms their text (see C-password-masking): the broker's
// (its default included, and the value of RMQ_PASSWORD even where -password
// wins), and the password of each user information in -url, in the
// addresses of RMQ_PROMETHEUS_URL and in every proxy variable the transport
// may read.
std::vector<std::string> knownSecrets(const tavrin::Options& opts) {
  std::vector<std::string> secrets{opts.password};
  if (const char* value = std::getenv(tavrin::kPasswordEnvironmentVariable)) {
    secrets.emplace_back(value);
  }
  auto addPasswordsOf = [&secrets](std::string_view address) {
    for (std::string& password : tavrin::passwordsInAddress(address)) {
      secrets.push_back(std::move(password));
    }
  };
  addPasswordsOf(opts.url);
  if (const char* value = std::getenv(tavrin::kPrometheusUrlVariable)) {
    for (std::string& password : tavrin::passwordsInPluginSetting(value)) {
      secrets.push_back(std::move(password));
    }
  }
  for (const char* variable : tavrin::kProxyVariables) {
    if (const char* value = std::getenv(variable)) addPasswordsOf(value);
  }
  return secrets;
}

// Raises the soft limit of open files to the hard one, as servers do: the
// soft limit a shell or service manager hands down is often 1,024, kept low
// for programs that still use select(), which this one does not. Every
// client connection holds a descriptor, with no limit on their number, and
// each transfer of a scrape (the listing, one per plugin address) about
// three more: 200 scrapes at once with two plugin addresses held about
// 2,000, and at 1,024 half of them answered 500 (see C-open-files).
void raiseOpenFileLimit(tavrin::DiagnosticLog& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int error = errno;
    log.logLine("could not raise the limit of open files from", soft, "to",
                std::to_string(limit.rlim_max) + ":", tavrin::systemErrorText(error));
  }
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::DiagnosticLog log;  // the log exists, on standard error, before anything else

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back();
  tavrin::Options opts;
  const tavrin::CommandLineOutcome outcome = tavrin::parseCommandLine(args, opts);
  switch (outcome.kind) {
    case tavrin::CommandLineOutcome::Help:
      tavrin::writeStandardError(tavrin::usageText(opts.programName));
      return 0;
    case tavrin::CommandLineOutcome::Rejected:
      tavrin::writeStandardError(outcome.message + "\n" + tavrin::usageText(opts.programName));
      return 2;
    case tavrin::CommandLineOutcome::Run:
      break;
  }
  tavrin::applyPasswordEnvironment(outcome, std::getenv(tavrin::kPasswordEnvironmentVariable),
                                   opts);
  // Before any other thread starts: the log reads its secrets without a lock.
  log.setSecrets(tavrin::SecretScrub(knownSecrets(opts)));
  raiseOpenFileLimit(log);

  // Who owns what the other threads use: this function, as its locals, owns
  // the options, the log, the transport and the router, and the router owns
  // the handlers (the scrape's keeps its own copy of the option values it
  // needs, and refers to the transport and the log). Connection threads
  // outlive the service that accepted them and refer to the router and the
  // log, and the keeper thread of the transport's pool to the log; none of
  // these locals is ever destroyed under them, because main never returns
  // once the service has started: the process ends below with _Exit, which
  // runs no destructor.
  tavrin::ManagementTransport transport(log);
  tavrin::Router router;
  router.handle("/", tavrin::rootHandler);
  router.handle("/metrics",
                tavrin::MetricsHandler(
                    {{opts.url, opts.consumer, opts.username, opts.password},
                     opts.programName,
                     tavrin::readPluginSetting(std::getenv(tavrin::kPrometheusUrlVariable))},
                    transport, log));

  // Two tries at listening, then exit status 0, which the service files are
  // written for (Restart=always): docs/contract.md, C-two-starts. The first
  // service's error is dropped; the second's is the one reported.
  (void)tavrin::HttpService(opts.listenPort, router, log).start();
  const tavrin::Error last = tavrin::HttpService(opts.listenPort, router, log).start();
  // The process's last line is never dropped: on standard error it is
  // written here, after the lines queued before it, waiting until standard
  // error takes it (docs/contract.md, C-unread-stream).
  tavrin::standardError().stopDropping();
  log.logLine(last);
  // The line above has been handed to its destination, so the process ends
  // here, without returning from main and tearing down the locals above
  // under the connection threads.
  std::_Exit(0);
}
