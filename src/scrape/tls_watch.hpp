#pragma once
// The watch over the TLS handshake of an https request (or through an https
// proxy): the handshake must end within its limit, and a server that answers
// it in plain HTTP is named as such.

#include <curl/curl.h>

#include <chrono>
#include <optional>

#include "scrape/transfer_setup.hpp"

namespace tavrin::detail {

class TlsWatch {
 public:
  // Sets the callbacks that watch the transfer's handshakes against `limit`.
  void attach(TransferSetup& setup, std::chrono::milliseconds limit);
  // The request is about to be written: every handshake is over.
  void requestSent() { over_ = true; }

  bool timedOut() const { return timedOut_; }
  bool plainHttpAnswer() const { return plainHttpAnswer_; }

 private:
  using Clock = std::chrono::steady_clock;

  static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::chrono::milliseconds limit_{};
  bool over_ = false;
  std::optional<Clock::time_point> started_;
  bool timedOut_ = false;
  bool plainHttpAnswer_ = false;
};

}  // namespace tavrin::detail
