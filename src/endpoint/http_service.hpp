#pragma once
// The HTTP service: plain-TCP HTTP/1.x on one listen address, one thread of
// execution per connection, answers framed from a 2,048-byte buffer.

#include <string>
#include <utility>
#include <vector>

#include "endpoint/http_types.hpp"
#include "error.hpp"

// Patterns ending in "/" match their subtree; others only their own path.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // The handler for a cleaned path: exact pattern first, then the longest
  // subtree pattern; null when none matches.
  const Handler* match(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

class HttpService {
 public:
  HttpService(std::string listenAddress, const Router& router);
  // Opens the listener and accepts until a failure that is not retried;
  // returns only then, always with an error.
  Error start();

 private:
  std::string listenAddress_;
  const Router& router_;
};
