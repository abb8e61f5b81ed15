#pragma once
// The options one request of a chain is carried out with, set on a pooled
// libcurl handle. An option that libcurl refuses would leave a request that
// silently behaves otherwise: the first refusal is kept, with the option's
// name, and the transfer is not made.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "scrape/address/request_address.hpp"

namespace tavrin {

struct TransportSettings;  // management_transport.hpp

namespace detail {

struct Transfer;  // transfer.hpp

class TransferSetup {
 public:
  explicit TransferSetup(CURL* curl) : curl_(curl) {}
  // Frees the header list: by then the handle is reset or closed.
  ~TransferSetup();
  TransferSetup(const TransferSetup&) = delete;
  TransferSetup& operator=(const TransferSetup&) = delete;

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (refusal_) return;
    const CURLcode code = curl_easy_setopt(curl_, option, value);
    if (code != CURLE_OK) refuse(option, code);
  }

  // Every option of `transfer`: where it goes and through what, its
  // headers, its limits (`timeLeft` bounds the whole of it when it has a
  // deadline), the callbacks that read its answer and, for TLS, the
  // trust store `trustPem` (null without TLS) and the handshake's watch.
  void forTransfer(Transfer& transfer, const TransportSettings& settings,
                   std::chrono::milliseconds timeLeft, const std::string* trustPem);

  CURL* handle() const { return curl_; }

  // Why the transfer cannot be made as asked; empty when every option took.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  void refuse(CURLoption option, CURLcode code);
  // Throws std::bad_alloc when libcurl has no memory for the field.
  void addHeader(const std::string& field);

  CURL* curl_;
  std::optional<std::string> refusal_;
  curl_slist* headers_ = nullptr;  // the request's header fields
  curl_blob trust_{};
};

// scheme://host:port as libcurl connects to it.
std::string connectionUrl(const RequestAddress& address);

}  // namespace detail

}  // namespace tavrin
