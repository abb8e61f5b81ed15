#pragma once
// One transfer: one request of a redirect chain as libcurl carries it out
// (libcurl follows no redirect itself), what it sends, what libcurl's
// callbacks read of its answer, and what its end means for the chain.

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/answer/answer_body.hpp"
#include "scrape/answer/answer_head.hpp"
#include "scrape/transport/api_answer.hpp"
#include "scrape/transport/tls_watch.hpp"

namespace tavrin {

struct ScrapeDeadline;  // deadline.hpp

namespace detail {

// How one request of the chain ended: with the final answer, or with a
// redirect to follow. A failure's text is the cause alone.
enum class TransferEnd { Final, Redirect };

struct Transfer {
  explicit Transfer(const RequestAddress& to) : address(to) {}

  // What is sent.
  const RequestAddress& address;
  std::string proxy;  // as libcurl takes it; empty: none
  bool proxyTls = false;
  std::string authorization;
  std::string accept;
  std::string referer;
  const ScrapeDeadline* deadline = nullptr;
  std::string_view service;  // what answers, for the deadline's line

  // What has come of it.
  AnswerHead head;
  AnswerBody body;
  std::optional<Result<RequestAddress>> next;  // a redirect's Location, resolved
  TlsWatch tls;
  bool requestSent = false;  // libcurl was about to write the request
  bool outOfMemory = false;  // while the head was read
  char errors[CURL_ERROR_SIZE] = {};

  // What the end of the transfer, with `result`, means for the chain.
  Result<TransferEnd, FetchFailure> ending(CURLcode result);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static int onConnected(void* user, char*, char*, int, int);

 private:
  // Decides, at the end of the head, what becomes of the body.
  void headDone();
};

// A request of the chain that failed before its answer's head was read
// whole, with the cause alone: the chain adds the address.
FetchFailure sendFailed(std::string cause);
FetchFailure deadlinePassed(const ScrapeDeadline& deadline, std::string_view service);

}  // namespace detail

}  // namespace tavrin
