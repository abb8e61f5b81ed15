#include "endpoint/http_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <system_error>
#include <thread>

#include "diag/diagnostic_log.hpp"
#include "endpoint/connection.hpp"
#include "endpoint/listen_address.hpp"
#include "text/ascii.hpp"
#include "text/system_error_text.hpp"

namespace tavrin {

using boost::asio::ip::tcp;

namespace {

// Sockets refer to their context for as long as they live, and connections
// outlive the service that accepted them: one context for the process,
// never destroyed. No thread runs it; all I/O is blocking.
boost::asio::io_context& socketContext() {
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

}  // namespace

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  const milliseconds next = previous.count() == 0 ? milliseconds(5) : previous * 2;
  return std::min(next, milliseconds(1000));
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0 && delay.count() > 0)
    return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

bool isTemporaryAcceptError(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case EINTR:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

HttpService::HttpService(std::string listenAddress, const Router& router, DiagnosticLog& log)
    : listenAddress_(std::move(listenAddress)), router_(router), log_(log) {}

Error HttpService::start() {
  const Result<ListenTarget> resolved = resolveListenAddress(listenAddress_);
  if (!resolved) return resolved.error();
  boost::asio::io_context& context = socketContext();
  Result<tcp::acceptor> opened = openListener(context, *resolved);
  if (!opened) return opened.error();
  tcp::acceptor& acceptor = *opened;

  boost::system::error_code ec;
  // Report aborted connections instead of retrying them silently.
  acceptor.set_option(tcp::acceptor::enable_connection_aborted(true), ec);
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  const std::string listenerText = endpointText(local);
  if (onListening_) onListening_(local.port());

  std::chrono::milliseconds delay(0);
  for (;;) {
    tcp::socket socket(context);
    acceptor.accept(socket, ec);
    if (ec) {
      // The cause in lower case, as the lines' fixed wording has it
      // (docs/contract.md, C-accept-retry-line, C-two-starts).
      const std::string cause = "accept tcp " + listenerText +
                                ": accept4: " + lowerFirstLetter(systemErrorText(ec.value()));
      if (!isTemporaryAcceptError(ec.value())) return Error{cause};
      delay = nextAcceptDelay(delay);
      // docs/contract.md, C-accept-retry-line.
      log_.logMessage("http: Accept error: " + cause + "; retrying in " + delayText(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    try {
      std::thread(serveConnection, std::move(socket), std::cref(router_), std::ref(log_)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is closed unserved.
    }
  }
}

}  // namespace tavrin
