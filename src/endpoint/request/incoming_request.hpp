#pragma once
// The request as a handler sees it: the half of what the HTTP service hands
// to a handler that reading the request fills in. The other half is where
// the answer goes (answer/response_writer.hpp).

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

struct IncomingRequest {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddress;  // host:port
  // When its head had arrived whole: the time of the read that brought its
  // last byte. A pipelined request arrives with the one before it, however
  // long that one then takes to serve.
  std::chrono::steady_clock::time_point arrival;
};

}  // namespace tavrin
