/*
 * Times TLS handshakes from libcurl's debug callback and aborts an overlong one from its progress
 * callback, the two sharing state through the TlsWatch object until requestSent ends the watch.
 */
#include "scrape/tls_watch.hpp"

#include <cstring>

namespace tavrin::detail {

// libcurl keeps the bare `this`, so the object must neither move nor die before the transfer ends.
void TlsWatch::attach(TransferSetup& setup, std::chrono::milliseconds limit) {
  limit_ = limit;
  // The handshake is watched through libcurl's trace of TLS records.
  setup.set(CURLOPT_VERBOSE, 1L);
  setup.set(CURLOPT_DEBUGFUNCTION, &TlsWatch::onDebug);
  setup.set(CURLOPT_DEBUGDATA, this);
  setup.set(CURLOPT_NOPROGRESS, 0L);
  setup.set(CURLOPT_XFERINFOFUNCTION, &TlsWatch::onProgress);
  setup.set(CURLOPT_XFERINFODATA, this);
}

int TlsWatch::onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  TlsWatch& watch = *static_cast<TlsWatch*>(user);
  if (watch.over_) return 0;
  // Only the first outgoing record starts the clock, so a proxy's handshake and the server's share
  // one limit.
  if (type == CURLINFO_SSL_DATA_OUT && !watch.started_) watch.started_ = Clock::now();
  // The first record header of a server that speaks plain HTTP.
  if (type == CURLINFO_SSL_DATA_IN && size == 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    watch.plainHttpAnswer_ = true;
  }
  return 0;
}

int TlsWatch::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  TlsWatch& watch = *static_cast<TlsWatch*>(user);
  if (watch.over_ || !watch.started_) return 0;
  if (Clock::now() - *watch.started_ > watch.limit_) {
    watch.timedOut_ = true;
    // A nonzero return makes libcurl abort the transfer; timedOut_ tells why.
    return 1;
  }
  return 0;
}

}  // namespace tavrin::detail
