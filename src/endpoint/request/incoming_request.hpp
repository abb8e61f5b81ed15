#pragma once
// The request as a handler sees it: the half of what the HTTP service hands
// to a handler that reading the request fills in. The other half is where
// the answer goes (answer/response_writer.hpp).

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
};

}  // namespace tavrin
