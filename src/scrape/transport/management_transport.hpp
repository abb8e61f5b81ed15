#pragma once
// The transport of management API requests: one GET and the redirects it
// meets, over libcurl with our own rules for proxies, redirects,
// gzip, the trust store and the pool of idle connections.
//
// Each request of the chain is one libcurl transfer (transfer.hpp): the
// options it is made with (transfer_setup.hpp), the reading of its answer's
// head and body (answer/answer_head.hpp, answer/answer_body.hpp) and the
// watch over its TLS handshake (tls_watch.hpp).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/environment/proxy_choice.hpp"
#include "scrape/transport/api_answer.hpp"
#include "scrape/transport/connection_pool.hpp"

namespace tavrin {

class DiagnosticLog;
struct ScrapeDeadline;  // deadline.hpp

namespace detail {
struct Transfer;  // transfer.hpp
enum class TransferEnd;
}  // namespace detail

struct TransportSettings {
  // Read once, when the first request is sent.
  std::function<ProxyEnvironment()> proxyEnvironment = &ProxyEnvironment::fromProcess;
  // The trust store's PEM text, loaded once, at the first https request.
  std::function<std::string()> trustStore;  // empty: the system's, as the environment says
  PoolLimits pool;
  std::chrono::milliseconds connectTimeout{30'000};  // name resolution and TCP
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::seconds keepAlive{30};  // idle time before the first probe, and between probes
};

// The process has one, made by main, so that every scrape shares its pool of
// idle connections.
class ManagementTransport {
 public:
  // What its pool tells of idle connections goes to `log`, which outlives
  // the transport.
  explicit ManagementTransport(DiagnosticLog& log, TransportSettings settings = {});
  ~ManagementTransport();
  ManagementTransport(const ManagementTransport&) = delete;
  ManagementTransport& operator=(const ManagementTransport&) = delete;

  // Sends the request, follows its redirects and reads the final answer's
  // body whole. Safe to call from several threads at once. With a deadline,
  // no request of the chain starts once it has passed, and a transfer still
  // under way when it passes is stopped and its connection closed.
  FetchOutcome get(const ApiRequest& request, const ScrapeDeadline* deadline = nullptr);

 private:
  // Carries out one request of the chain over a pooled handle.
  Result<detail::TransferEnd, FetchFailure> exchange(detail::Transfer& transfer);
  const ProxySettings& proxies();
  const std::string& trustStorePem();

  TransportSettings settings_;
  std::once_flag proxiesOnce_;
  std::optional<ProxySettings> proxies_;
  std::once_flag trustOnce_;
  std::string trustPem_;
  ConnectionPool pool_;  // last: its handles go before the trust store they point at
};

}  // namespace tavrin
