#pragma once
// The watch over the TLS handshake of an https request (or through an https
// proxy): the handshake must end within its limit, and a server that answers
// it in plain HTTP is named as such. It reads what libcurl and the kernel
// report of the transfer's sockets, never libcurl's trace.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "scrape/transport/transfer_setup.hpp"

namespace tavrin::detail {

class TlsWatch {
 public:
  TlsWatch() = default;
  ~TlsWatch();
  TlsWatch(const TlsWatch&) = delete;
  TlsWatch& operator=(const TlsWatch&) = delete;

  // Sets the callbacks that watch the transfer's handshakes against `limit`.
  // Through a tunnel of a plain HTTP proxy (`tunnelled`), TLS begins once the
  // proxy has answered the CONNECT; otherwise once the TCP connection is up.
  // The transfer is then to run on this thread.
  void attach(TransferSetup& setup, std::chrono::milliseconds limit, bool tunnelled);
  // The request is about to be written: every handshake is over.
  void requestSent() { over_ = true; }

  bool timedOut() const { return timedOut_; }
  // True when the transfer, ended with `result`, failed its handshake
  // because the server answered in plain HTTP.
  bool plainHttpAnswer(CURLcode result) const;

 private:
  using Clock = std::chrono::steady_clock;

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int onSocket(void* user, curl_socket_t socket, curlsocktype purpose);
  static int onClose(void* user, curl_socket_t socket);

  bool handshakeBegun() const;
  void closing(curl_socket_t socket);

  CURL* curl_ = nullptr;
  std::chrono::milliseconds limit_{};
  bool tunnelled_ = false;
  bool over_ = false;
  std::optional<Clock::time_point> begun_;
  bool timedOut_ = false;

  // The sockets libcurl opened for this transfer and has not closed yet.
  std::array<curl_socket_t, 4> sockets_{CURL_SOCKET_BAD, CURL_SOCKET_BAD, CURL_SOCKET_BAD,
                                        CURL_SOCKET_BAD};
  // The first bytes left unread on the last of them closed.
  std::array<char, 16> leftover_{};
  std::size_t leftoverSize_ = 0;
};

}  // namespace tavrin::detail
