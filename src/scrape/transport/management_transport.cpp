#include "scrape/transport/management_transport.hpp"

#include <curl/curl.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "scrape/address/password_masking.hpp"
#include "scrape/answer/redirects.hpp"
#include "scrape/environment/trust_store.hpp"
#include "scrape/transport/deadline.hpp"
#include "scrape/transport/transfer.hpp"
#include "scrape/transport/transfer_setup.hpp"
#include "text/concat.hpp"
#include "text/quote.hpp"

namespace tavrin {

// The transport: its settings, read once, and the redirect loop of a
// request, whose each request is carried out over a pooled handle.

using detail::connectionUrl;
using detail::deadlinePassed;
using detail::sendFailed;
using detail::Transfer;
using detail::TransferEnd;
using detail::TransferSetup;

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag curlInitialised;
CURLcode curlInitResult = CURLE_OK;

}  // namespace

ManagementTransport::ManagementTransport(DiagnosticLog& log, TransportSettings settings)
    : settings_(std::move(settings)), pool_(settings_.pool, log) {
  if (!settings_.trustStore) {
    settings_.trustStore = [] { return loadTrustStore(TrustStoreSources::fromProcess()); };
  }
}

ManagementTransport::~ManagementTransport() = default;

const ProxySettings& ManagementTransport::proxies() {
  std::call_once(proxiesOnce_, [this] { proxies_.emplace(settings_.proxyEnvironment()); });
  return *proxies_;
}

const std::string& ManagementTransport::trustStorePem() {
  std::call_once(trustOnce_, [this] { trustPem_ = settings_.trustStore(); });
  return trustPem_;
}

Result<TransferEnd, FetchFailure> ManagementTransport::exchange(Transfer& transfer) {
  const bool tls = transfer.address.scheme == "https";
  const std::string key = connectionUrl(transfer.address) + " " + transfer.proxy;

  // libcurl (and the TLS library under it) is set up at the first request,
  // not when the transport is made.
  std::call_once(curlInitialised, [] { curlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curlInitResult != CURLE_OK) {
    return sendFailed(std::string("cannot initialise libcurl: ") +
                      curl_easy_strerror(curlInitResult));
  }
  // The time left to the scrape's deadline bounds the whole transfer,
  // connecting included; none left, no transfer.
  std::chrono::milliseconds timeLeft{};
  if (transfer.deadline) {
    timeLeft = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline->at - Clock::now());
    if (timeLeft.count() <= 0) return deadlinePassed(*transfer.deadline, transfer.service);
  }
  // Whatever leaves this function, the handle goes back to the pool or is
  // closed.
  ConnectionPool::Taken curl = pool_.take(key);
  if (!curl) return sendFailed("cannot start a transfer");

  TransferSetup setup(curl.get());
  setup.forTransfer(transfer, settings_, timeLeft,
                    tls || transfer.proxyTls ? &trustStorePem() : nullptr);
  if (setup.refusal()) return sendFailed(*setup.refusal());

  const CURLcode result = curl_easy_perform(curl.get());
  // Memory ran out while the head was read: the scrape fails as it does
  // wherever memory runs out, and the handle is closed.
  if (transfer.outOfMemory) throw std::bad_alloc();
  // libcurl's clock ran out: the deadline's, once the request was on its way
  // (the connect limit no longer applies then) or when it came before the
  // connect limit. Such a connection may still carry the rest of an answer:
  // it is closed, never pooled (libcurl drops an HTTP/1.1 connection it
  // stopped, but would keep an HTTP/2 one for other streams).
  const bool stopped = result == CURLE_OPERATION_TIMEDOUT && transfer.deadline &&
                       (transfer.requestSent || timeLeft <= settings_.connectTimeout);
  if (stopped) {
    curl.close();
    return deadlinePassed(*transfer.deadline, transfer.service);
  }
  // Read before the handle goes back: giving it back may close it, and
  // libcurl may then write to the error buffer and close the sockets the TLS
  // watch reads.
  Result<TransferEnd, FetchFailure> ended = transfer.ending(result);
  // libcurl keeps every trailer line with the handle (for curl_easy_header)
  // until its next transfer or its end, curl_easy_reset or not: a handle
  // that read any is closed, so that no idle connection holds them.
  if (transfer.head.trailers) {
    curl.close();
    return ended;
  }
  const bool plain = !tls && !transfer.proxyTls;
  curl.giveBack(key, plain);
  return ended;
}

FetchOutcome ManagementTransport::get(const ApiRequest& request, const ScrapeDeadline* deadline) {
  RequestAddress current = request.address;
  std::string referer;
  for (int sent = 0;;) {
    auto failed = [&current](const std::string& cause) {
      return FetchFailure{{operationError("Get", current.redactedText(), cause)}};
    };
    if (current.scheme != "http" && current.scheme != "https") {
      return failed("unsupported protocol scheme " + quoteText(current.scheme));
    }
    if (current.host.empty()) return failed("http: no Host in request URL");
    const ProxyChoice proxy = chooseProxy(proxies(), current);
    if (!proxy) return failed(proxy.error().text);

    Transfer transfer(current);
    if (*proxy) {
      const RequestAddress& through = **proxy;
      transfer.proxy = proxyForCurl(through);
      if (transfer.proxy.empty())
        return failed("unsupported proxy scheme " + quoteText(through.scheme));
      transfer.proxyTls = through.scheme == "https";
    }
    if (sent == 0 || sendsAuthorization(request.address, current)) {
      transfer.authorization = request.authorization;
    }
    transfer.accept = request.accept;
    transfer.referer = referer;
    transfer.deadline = deadline;
    transfer.service = request.service;
    ++sent;

    Result<TransferEnd, FetchFailure> ended = exchange(transfer);
    if (!ended) {
      FetchFailure failure = ended.error();
      // The HTTP client library quotes a proxy it cannot use whole, password
      // and all (see C-password-masking).
      failure.text = withAddressMasked(failure.text, transfer.proxy);
      // A body that failed is told by its cause alone.
      if (failure.stage != FetchFailure::BodyFailed) {
        failure.text = operationError("Get", current.redactedText(), failure.text);
      }
      return failure;
    }
    if (*ended == TransferEnd::Final) {
      return ApiAnswer{std::move(current), transfer.head.status, std::move(transfer.body.text())};
    }
    if (sent >= kMaxRequestsPerChain) {
      // The count the line names is the limit itself (see C-redirect-lines).
      return FetchFailure{{operationError(
          "Get", redactedAddressText(*transfer.head.location),
          concat("stopped after ", std::to_string(kMaxRequestsPerChain), " redirects"))}};
    }
    RequestAddress next = std::move(**transfer.next);
    // Nothing of the chain goes out in clear once it has used TLS; the line
    // names both addresses (see C-redirects, C-redirect-lines).
    if (leavesTls(current, next)) {
      return failed("refusing to follow a redirect from https to http " +
                    quoteText(next.redactedText()));
    }
    referer = refererFor(current, next);
    current = std::move(next);
  }
}

}  // namespace tavrin
