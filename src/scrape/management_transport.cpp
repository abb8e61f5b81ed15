#include "scrape/management_transport.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "scrape/gzip_body.hpp"
#include "scrape/redirects.hpp"
#include "scrape/scrape_deadline.hpp"
#include "scrape/trust_store.hpp"
#include "tavrin/version.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag curlInitialised;
CURLcode curlInitResult = CURLE_OK;

std::string_view trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// The length a Content-Length announces; -1 when none or not a number.
long long announcedLength(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 18) return -1;
  long long length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return -1;
    length = length * 10 + (c - '0');
  }
  return length;
}

// The Host header: the address's host and port as written, without an IPv6
// zone.
std::string hostHeader(const std::string& host) {
  if (host.empty() || host[0] != '[') return host;
  const std::size_t close = host.rfind(']');
  if (close == std::string::npos) return host;
  const std::size_t zone = host.rfind('%', close);
  if (zone == std::string::npos) return host;
  return host.substr(0, zone) + host.substr(close);
}

// scheme://host:port as libcurl connects to it.
std::string connectionUrl(const RequestAddress& address) {
  const std::string name = address.hostname();
  std::string url = address.scheme + "://";
  if (name.find(':') != std::string::npos) {
    url += '[';
    for (char c : name) url += c == '%' ? std::string("%25") : std::string(1, c);
    url += ']';
  } else {
    url += name;
  }
  url += ':';
  url += address.portOrDefault();
  return url;
}

enum class BodyMode { ReadAll, Drain, Discard };

// Sets the options of one transfer. An option that libcurl refuses would
// leave a request that silently behaves otherwise: the first refusal is kept,
// with the option's name, and the transfer is not made.
class TransferSetup {
 public:
  explicit TransferSetup(CURL* curl) : curl_(curl) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (refusal_) return;
    const CURLcode code = curl_easy_setopt(curl_, option, value);
    if (code == CURLE_OK) return;
    const curl_easyoption* known = curl_easy_option_by_id(option);
    refusal_ = "libcurl refused option CURLOPT_" +
               std::string(known != nullptr ? known->name : std::to_string(option)) + ": " +
               curl_easy_strerror(code);
  }

  // Why the transfer cannot be made as asked; empty when every option took.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  CURL* curl_;
  std::optional<std::string> refusal_;
};

// libcurl's cap on one header line of an answer, its line end included.
constexpr std::size_t kMaxHeaderLine = 100 * 1024;
constexpr const char* kHeaderLineTooLong =
    "a header line of the answer was too long (the limit is 100 KiB)";

// libcurl ends a transfer whose head holds a line at its cap with "Out of
// memory" and no text of its own, as it does when an allocation fails while
// the head is read. Memory to spare for twice such a line tells them apart.
bool headerLineTooLong(CURLcode result, const char* errors) {
  if (result != CURLE_OUT_OF_MEMORY || errors[0] != '\0') return false;
  void* volatile probe = std::malloc(2 * kMaxHeaderLine);
  const bool spare = probe != nullptr;
  std::free(probe);
  return spare;
}

// A request of the chain that failed before its answer's head was read
// whole; the cause alone, the address is added for the whole chain.
FetchFailure sendFailed(std::string cause) {
  return FetchFailure{{std::move(cause)}, FetchFailure::SendFailed};
}

FetchFailure deadlinePassed(const ScrapeDeadline& deadline) {
  return FetchFailure{{deadline.giveUpCause(Clock::now())}, FetchFailure::DeadlinePassed};
}

// What a CONNECT to a proxy carries beyond Host, User-Agent and the proxy's
// credentials: nothing.
curl_slist* connectHeaders() {
  static curl_slist* const headers = curl_slist_append(nullptr, "Proxy-Connection:");
  return headers;
}

}  // namespace

struct ManagementTransport::Hop {
  explicit Hop(const RequestAddress& to) : address(to) {}

  const RequestAddress& address;
  std::string proxy;  // as libcurl takes it; empty: none
  bool proxyTls = false;
  std::string authorization;
  std::string referer;
  std::chrono::milliseconds tlsLimit{};
  const ScrapeDeadline* deadline = nullptr;

  // The head of the answer; a 1xx head is replaced by the next.
  int status = 0;
  bool headComplete = false;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  std::optional<std::string> contentLength;
  bool chunked = false;
  BodyMode mode = BodyMode::ReadAll;
  std::optional<Result<RequestAddress>> next;  // the resolved Location

  std::string body;
  std::size_t drained = 0;
  std::optional<GzipBodyDecoder> gzip;
  std::optional<std::string> bodyFailure;

  // Until the request is written: when TLS began, and whether the server
  // answered the handshake with plain HTTP.
  bool requestSent = false;
  std::optional<Clock::time_point> tlsStarted;
  bool tlsTimedOut = false;
  bool plainHttpAnswer = false;

  char errors[CURL_ERROR_SIZE] = {};

  // Decides, at the end of the head, what becomes of the body.
  void headDone() {
    headComplete = true;
    if (isRedirectStatus(status)) {
      if (!location || location->empty()) {
        mode = missingLocationFails(status) ? BodyMode::Discard : BodyMode::ReadAll;
        return;
      }
      next = resolveAddress(address, *location);
      if (!*next) {
        mode = BodyMode::Discard;
        return;
      }
      mode = drainsRedirectBody(chunked ? -1 : announcedLength(contentLength)) ? BodyMode::Drain
                                                                               : BodyMode::Discard;
      return;
    }
    mode = BodyMode::ReadAll;
    if (contentEncoding && tavrin::equalsIgnoringAsciiCase(*contentEncoding, "gzip"))
      gzip.emplace();
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const std::size_t length = size * count;
    if (hop.headComplete) return length;  // trailers after a chunked body
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
      hop.status = 0;
      hop.location.reset();
      hop.contentEncoding.reset();
      hop.contentLength.reset();
      hop.chunked = false;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        for (char c : line.substr(space + 1, 3)) {
          hop.status = c >= '0' && c <= '9' ? hop.status * 10 + (c - '0') : -1000;
        }
      }
      return length;
    }
    const std::string_view content = trimmed(line);
    if (content.empty()) {
      if (hop.status >= 100 && hop.status < 200 && hop.status != 101) return length;
      hop.headDone();
      // An answer let go unread closes its connection.
      return hop.mode == BodyMode::Discard ? 0 : length;
    }
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = content.substr(0, colon);
    const std::string value(trimmed(content.substr(colon + 1)));
    if (tavrin::equalsIgnoringAsciiCase(name, "Location")) {
      if (!hop.location) hop.location = value;
    } else if (tavrin::equalsIgnoringAsciiCase(name, "Content-Encoding")) {
      if (!hop.contentEncoding) hop.contentEncoding = value;
    } else if (tavrin::equalsIgnoringAsciiCase(name, "Content-Length")) {
      if (!hop.contentLength) hop.contentLength = value;
    } else if (tavrin::equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      hop.chunked = hop.chunked || value.find("chunked") != std::string::npos;
    }
    return length;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const std::size_t length = size * count;
    switch (hop.mode) {
      case BodyMode::ReadAll:
        // No exception may leave this callback: it would unwind through
        // libcurl, and the transfer's handle would never return to the pool.
        try {
          if (hop.gzip) {
            if (!hop.gzip->feed(std::string_view(data, length), hop.body)) {
              hop.bodyFailure = hop.gzip->reason();
              return 0;
            }
          } else {
            hop.body.append(data, length);
          }
        } catch (const std::bad_alloc&) {
          // A body that does not fit in memory fails like a broken one, and
          // what was read of it is given back at once.
          std::string().swap(hop.body);
          hop.bodyFailure = kBodyTooLarge;
          return 0;
        }
        return length;
      case BodyMode::Drain:
        // Beyond the limit the rest is not read and the connection closes.
        hop.drained += length;
        return hop.drained > kRedirectDrainLimit ? 0 : length;
      case BodyMode::Discard:
        break;
    }
    return 0;
  }

  static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    if (hop.requestSent) return 0;
    if (type == CURLINFO_SSL_DATA_OUT && !hop.tlsStarted) hop.tlsStarted = Clock::now();
    // The first record header of a server that speaks plain HTTP.
    if (type == CURLINFO_SSL_DATA_IN && size == 5 && std::memcmp(data, "HTTP/", 5) == 0) {
      hop.plainHttpAnswer = true;
    }
    return 0;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Hop& hop = *static_cast<Hop*>(user);
    if (hop.requestSent || !hop.tlsStarted) return 0;
    if (Clock::now() - *hop.tlsStarted > hop.tlsLimit) {
      hop.tlsTimedOut = true;
      return 1;
    }
    return 0;
  }

  static int onConnected(void* user, char*, char*, int, int) {
    static_cast<Hop*>(user)->requestSent = true;
    return CURL_PREREQFUNC_OK;
  }
};

ManagementTransport::ManagementTransport(TransportSettings settings)
    : settings_(std::move(settings)), pool_(settings_.pool) {
  if (!settings_.trustStore) {
    settings_.trustStore = [] { return loadTrustStore(TrustStoreSources::fromProcess()); };
  }
}

ManagementTransport::~ManagementTransport() = default;

ManagementTransport& ManagementTransport::process() {
  // Lives until the process ends, with the idle connections of its pool.
  static ManagementTransport* transport = new ManagementTransport();
  return *transport;
}

const ProxySettings& ManagementTransport::proxies() {
  std::call_once(proxiesOnce_, [this] { proxies_.emplace(settings_.proxyEnvironment()); });
  return *proxies_;
}

const std::string& ManagementTransport::trustStorePem() {
  std::call_once(trustOnce_, [this] { trustPem_ = settings_.trustStore(); });
  return trustPem_;
}

Result<ManagementTransport::HopEnd, FetchFailure> ManagementTransport::exchange(Hop& hop) {
  const RequestAddress& address = hop.address;
  const bool tls = address.scheme == "https";
  const bool forwardedByProxy = !hop.proxy.empty() && !tls && hop.proxy.rfind("http", 0) == 0;
  const std::string target = address.requestTarget();
  const std::string key = connectionUrl(address) + " " + hop.proxy;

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
  if (hop.deadline) {
    timeLeft = std::chrono::ceil<std::chrono::milliseconds>(hop.deadline->at - Clock::now());
    if (timeLeft.count() <= 0) return deadlinePassed(*hop.deadline);
  }
  CURL* curl = pool_.take(key);
  if (curl == nullptr) return sendFailed("cannot start a transfer");

  curl_slist* headers = nullptr;
  const std::string host = "Host: " + hostHeader(address.host);
  headers = curl_slist_append(headers, host.c_str());
  // libcurl's own "Accept: */*" and, towards a proxy, "Proxy-Connection" are
  // not sent.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Proxy-Connection:");
  std::string authorization, referer;
  if (!hop.authorization.empty()) {
    authorization = "Authorization: " + hop.authorization;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  if (!hop.referer.empty()) {
    referer = "Referer: " + hop.referer;
    headers = curl_slist_append(headers, referer.c_str());
  }

  // A proxy that forwards plain HTTP gets the whole address on its request
  // line; otherwise the target goes on the line exactly as built.
  const std::string url = connectionUrl(address) + (forwardedByProxy ? target : "/");
  TransferSetup setup(curl);
  setup.set(CURLOPT_URL, url.c_str());
  if (!forwardedByProxy) setup.set(CURLOPT_REQUEST_TARGET, target.c_str());
  setup.set(CURLOPT_PATH_AS_IS, 1L);
  setup.set(CURLOPT_PROTOCOLS_STR, "http,https");
  setup.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setup.set(CURLOPT_FOLLOWLOCATION, 0L);
  setup.set(CURLOPT_HTTPHEADER, headers);
  setup.set(CURLOPT_PROXYHEADER, connectHeaders());
  setup.set(CURLOPT_USERAGENT, tavrin::kUserAgent);
  // Asks for gzip only; the body is decoded here, and only from gzip.
  setup.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  setup.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  setup.set(CURLOPT_HTTP_VERSION, tls ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                      : static_cast<long>(CURL_HTTP_VERSION_1_1));
  setup.set(CURLOPT_NOSIGNAL, 1L);
  setup.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  if (hop.deadline) setup.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  setup.set(CURLOPT_TCP_KEEPALIVE, 1L);
  setup.set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepAlive.count()));
  setup.set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepAlive.count()));
  setup.set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);  // every new connection resolves anew
  setup.set(CURLOPT_MAXCONNECTS, 1L);        // one connection per handle: the pool counts
  setup.set(CURLOPT_MAXAGE_CONN,
            static_cast<long>(
                std::chrono::ceil<std::chrono::seconds>(settings_.pool.idleTimeout).count()));
  setup.set(CURLOPT_PROXY, hop.proxy.c_str());  // "": none, whatever libcurl's variables say
  setup.set(CURLOPT_NOPROXY, "");
  setup.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setup.set(CURLOPT_HEADERFUNCTION, &Hop::onHeader);
  setup.set(CURLOPT_HEADERDATA, &hop);
  setup.set(CURLOPT_WRITEFUNCTION, &Hop::onBody);
  setup.set(CURLOPT_WRITEDATA, &hop);
  setup.set(CURLOPT_ERRORBUFFER, hop.errors);
  setup.set(CURLOPT_PREREQFUNCTION, &Hop::onConnected);
  setup.set(CURLOPT_PREREQDATA, &hop);
  curl_blob trust{};
  if (tls || hop.proxyTls) {
    trust.data = const_cast<char*>(trustStorePem().data());
    trust.len = trustStorePem().size();
    trust.flags = CURL_BLOB_NOCOPY;
    setup.set(tls ? CURLOPT_CAINFO_BLOB : CURLOPT_PROXY_CAINFO_BLOB, &trust);
    if (tls && hop.proxyTls) setup.set(CURLOPT_PROXY_CAINFO_BLOB, &trust);
    setup.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    setup.set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    // The handshake is watched through libcurl's trace of TLS records.
    setup.set(CURLOPT_VERBOSE, 1L);
    setup.set(CURLOPT_DEBUGFUNCTION, &Hop::onDebug);
    setup.set(CURLOPT_DEBUGDATA, &hop);
    setup.set(CURLOPT_NOPROGRESS, 0L);
    setup.set(CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
    setup.set(CURLOPT_XFERINFODATA, &hop);
    hop.tlsLimit = settings_.tlsHandshakeTimeout;
  }
  if (setup.refusal()) {
    ConnectionPool::close(curl);
    curl_slist_free_all(headers);
    return sendFailed(*setup.refusal());
  }

  const CURLcode result = curl_easy_perform(curl);
  // libcurl's clock ran out: the deadline's, once the request was on its way
  // (the connect limit no longer applies then) or when it came before the
  // connect limit. Such a connection may still carry the rest of an answer:
  // it is closed, never pooled (libcurl drops an HTTP/1.1 connection it
  // stopped, but would keep an HTTP/2 one for other streams).
  const bool stopped = result == CURLE_OPERATION_TIMEDOUT && hop.deadline &&
                       (hop.requestSent || timeLeft <= settings_.connectTimeout);
  if (stopped) {
    ConnectionPool::close(curl);
  } else {
    const bool plain = !tls && !hop.proxyTls;
    pool_.give(curl, key, plain);
  }
  curl_slist_free_all(headers);
  if (stopped) return deadlinePassed(*hop.deadline);

  const std::string failure =
      hop.errors[0] != '\0' ? std::string(hop.errors) : std::string(curl_easy_strerror(result));
  if (!hop.headComplete) {
    if (result == CURLE_OK) return sendFailed("malformed HTTP response");
    if (hop.tlsTimedOut) return sendFailed("TLS handshake timeout");
    if (hop.plainHttpAnswer) return sendFailed("http: server gave HTTP response to HTTPS client");
    if (headerLineTooLong(result, hop.errors)) return sendFailed(kHeaderLineTooLong);
    return sendFailed(failure);
  }
  if (isRedirectStatus(hop.status) && (!hop.location || hop.location->empty())) {
    if (missingLocationFails(hop.status)) {
      return sendFailed(std::to_string(hop.status) + " response missing Location header");
    }
  } else if (isRedirectStatus(hop.status)) {
    if (!*hop.next) {
      return sendFailed("failed to parse Location header " +
                        tavrin::quoteText(redactedAddressText(*hop.location)) + ": " +
                        hop.next->error().text);
    }
    // Whatever became of the drained body, the redirect stands.
    return HopEnd::Redirect;
  }
  auto bodyFailed = [&hop](std::string cause) {
    return FetchFailure{{std::move(cause)}, FetchFailure::BodyFailed, hop.status};
  };
  if (hop.bodyFailure) return bodyFailed(*hop.bodyFailure);
  if (result != CURLE_OK) return bodyFailed(failure);
  if (hop.gzip && !hop.gzip->finish()) return bodyFailed(hop.gzip->reason());
  return HopEnd::Final;
}

FetchOutcome ManagementTransport::get(const ApiRequest& request, const ScrapeDeadline* deadline) {
  RequestAddress current = request.address;
  std::string referer;
  for (int sent = 0;;) {
    auto failed = [&current](std::string cause) {
      return FetchFailure{{operationError("Get", current.redactedText(), cause)}};
    };
    if (current.scheme != "http" && current.scheme != "https") {
      return failed("unsupported protocol scheme " + tavrin::quoteText(current.scheme));
    }
    if (current.host.empty()) return failed("http: no Host in request URL");
    const ProxyChoice proxy = chooseProxy(proxies(), current);
    if (!proxy) return failed(proxy.error().text);

    Hop hop(current);
    if (*proxy) {
      const RequestAddress& through = **proxy;
      hop.proxy = proxyForCurl(through);
      if (hop.proxy.empty())
        return failed("unsupported proxy scheme " + tavrin::quoteText(through.scheme));
      hop.proxyTls = through.scheme == "https";
    }
    if (sent == 0 || sendsAuthorization(request.address, current)) {
      hop.authorization = request.authorization;
    }
    hop.referer = referer;
    hop.deadline = deadline;
    ++sent;

    Result<HopEnd, FetchFailure> ended = exchange(hop);
    if (!ended) {
      FetchFailure failure = ended.error();
      // A body that failed is told by its cause alone.
      if (failure.stage != FetchFailure::BodyFailed) {
        failure.text = operationError("Get", current.redactedText(), failure.text);
      }
      return failure;
    }
    if (*ended == HopEnd::Final) return ApiAnswer{hop.status, std::move(hop.body)};
    if (sent >= kMaxRequestsPerChain) {
      return FetchFailure{{operationError("Get", redactedAddressText(*hop.location),
                                          "stopped after 10 redirects")}};
    }
    RequestAddress next = std::move(**hop.next);
    referer = refererFor(current, next);
    current = std::move(next);
  }
}
