#pragma once
// The process-wide transport of management API requests: one GET and the
// redirects it meets, over libcurl with our own rules for proxies, redirects,
// gzip, the trust store and the pool of idle connections.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "scrape/api_request.hpp"
#include "scrape/connection_pool.hpp"
#include "scrape/proxy_choice.hpp"

struct ScrapeDeadline;  // scrape_deadline.hpp

// The final answer of one request, read whole.
struct ApiAnswer {
  int status = 0;
  std::string body;  // decompressed
};

// Why a request brought no answer read whole, and how far it got.
struct FetchFailure : Error {
  enum Stage {
    SendFailed,      // "Get \"...\": cause"
    BodyFailed,      // the cause alone; the answer's head had come
    DeadlinePassed,  // "Get \"...\": gave up waiting ..."
  } stage = SendFailed;
  int status = 0;  // the answer's, when its body failed
};

using FetchOutcome = Result<ApiAnswer, FetchFailure>;

// The cause given when an answer's body does not fit in memory.
inline constexpr const char* kBodyTooLarge = "the answer's body does not fit in memory";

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

class ManagementTransport {
 public:
  explicit ManagementTransport(TransportSettings settings = {});
  ~ManagementTransport();
  ManagementTransport(const ManagementTransport&) = delete;
  ManagementTransport& operator=(const ManagementTransport&) = delete;

  // Sends the request, follows its redirects and reads the final answer's
  // body whole. Safe to call from several threads at once. With a deadline,
  // no request of the chain starts once it has passed, and a transfer still
  // under way when it passes is stopped and its connection closed.
  FetchOutcome get(const ApiRequest& request, const ScrapeDeadline* deadline = nullptr);

  std::size_t idleConnections() const { return pool_.idleCount(); }

  // The one transport of the process; never destroyed.
  static ManagementTransport& process();

 private:
  struct Hop;
  // How one request of the chain ended: with the final answer, or with a
  // redirect to follow. A failure's text is the cause alone.
  enum class HopEnd { Final, Redirect };
  Result<HopEnd, FetchFailure> exchange(Hop& hop);
  const ProxySettings& proxies();
  const std::string& trustStorePem();

  TransportSettings settings_;
  std::once_flag proxiesOnce_;
  std::optional<ProxySettings> proxies_;
  std::once_flag trustOnce_;
  std::string trustPem_;
  ConnectionPool pool_;  // last: its handles go before the trust store they point at
};
