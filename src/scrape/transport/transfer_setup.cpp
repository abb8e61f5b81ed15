#include "scrape/transport/transfer_setup.hpp"

#include <new>

#include "scrape/transport/management_transport.hpp"
#include "scrape/transport/transfer.hpp"
#include "tavrin/version.hpp"
#include "text/host_port.hpp"

namespace tavrin::detail {
namespace {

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

// What a CONNECT to a proxy carries beyond Host, User-Agent and the proxy's
// credentials: nothing.
curl_slist* connectHeaders() {
  static curl_slist* const headers = curl_slist_append(nullptr, "Proxy-Connection:");
  return headers;
}

}  // namespace

TransferSetup::~TransferSetup() {
  curl_slist_free_all(headers_);
}

void TransferSetup::addHeader(const std::string& field) {
  // A request without one of its fields would go out all the same.
  curl_slist* longer = curl_slist_append(headers_, field.c_str());
  if (longer == nullptr) throw std::bad_alloc();
  headers_ = longer;
}

void TransferSetup::refuse(CURLoption option, CURLcode code) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  refusal_ = "libcurl refused option CURLOPT_" +
             std::string(known != nullptr ? known->name : std::to_string(option)) + ": " +
             curl_easy_strerror(code);
}

void TransferSetup::forTransfer(Transfer& transfer, const TransportSettings& settings,
                                std::chrono::milliseconds timeLeft, const std::string* trustPem) {
  const RequestAddress& address = transfer.address;
  const bool tls = address.scheme == "https";
  const bool forwardedByProxy =
      !transfer.proxy.empty() && !tls && transfer.proxy.rfind("http", 0) == 0;
  const std::string target = address.requestTarget();

  addHeader("Host: " + hostHeader(address.host));
  // Asks for gzip only; the body is decoded here, and only from gzip. The
  // field is one of ours and goes out after User-Agent, where libcurl's own
  // would: told to ask for an encoding (CURLOPT_ACCEPT_ENCODING), libcurl
  // would also set up a gzip decoder of its own for every answer that says
  // gzip, left unused with its decoding off, and would refuse an answer that
  // lists more than five encodings, where the body passes any encoding but
  // gzip on untouched.
  addHeader("Accept-Encoding: gzip");
  // libcurl's own "Accept: */*" and, towards a proxy, "Proxy-Connection" are
  // not sent: a request names what it accepts, or nothing.
  addHeader(transfer.accept.empty() ? std::string("Accept:") : "Accept: " + transfer.accept);
  addHeader("Proxy-Connection:");
  if (!transfer.authorization.empty()) addHeader("Authorization: " + transfer.authorization);
  if (!transfer.referer.empty()) addHeader("Referer: " + transfer.referer);

  // A proxy that forwards plain HTTP gets the whole address on its request
  // line; otherwise the target goes on the line exactly as built.
  const std::string url = connectionUrl(address) + (forwardedByProxy ? target : "/");
  set(CURLOPT_URL, url.c_str());
  if (!forwardedByProxy) set(CURLOPT_REQUEST_TARGET, target.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_PROXYHEADER, connectHeaders());
  set(CURLOPT_USERAGENT, kUserAgent);
  // libcurl decodes no body, whatever it says of its encoding.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_VERSION,
      tls ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  if (transfer.deadline) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  // Both limits hold while the name is resolved: a transfer whose time runs
  // out then ends at once, instead of waiting for a name server that does
  // not answer. libcurl leaves its resolver thread to end by itself when the
  // system's resolver gives up (see C-broker-timeouts, C-deadline).
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepAlive.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepAlive.count()));
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);  // every new connection resolves anew
  set(CURLOPT_MAXCONNECTS, 1L);        // one connection per handle: the pool counts
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::ceil<std::chrono::seconds>(settings.pool.idleTimeout).count()));
  set(CURLOPT_PROXY, transfer.proxy.c_str());  // "": none, whatever libcurl's variables say
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_ERRORBUFFER, transfer.errors);
  set(CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
  set(CURLOPT_PREREQDATA, &transfer);
  if (trustPem != nullptr) {
    trust_.data = const_cast<char*>(trustPem->data());
    trust_.len = trustPem->size();
    trust_.flags = CURL_BLOB_NOCOPY;
    set(tls ? CURLOPT_CAINFO_BLOB : CURLOPT_PROXY_CAINFO_BLOB, &trust_);
    if (tls && transfer.proxyTls) set(CURLOPT_PROXY_CAINFO_BLOB, &trust_);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    // Through a plain HTTP proxy, an https request goes through a tunnel.
    const bool tunnelled =
        tls && !transfer.proxy.empty() && transfer.proxy.rfind("http://", 0) == 0;
    transfer.tls.attach(*this, settings.tlsHandshakeTimeout, tunnelled);
  }
}

std::string connectionUrl(const RequestAddress& address) {
  return address.scheme + "://" +
         joinHostPortForAddress(address.hostname(), address.portOrDefault());
}

}  // namespace tavrin::detail
