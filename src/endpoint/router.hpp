#pragma once
// Which handler answers a request: the handlers main registers by path
// pattern (the greeting page at "/", the scrape at "/metrics"), and the
// router's own answers: to "OPTIONS *" and any other method on "*", the
// redirect of a path that is not in its clean form, and 404 where no
// pattern matches. The connection reads a request, calls what the router
// gives and frames the answer.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/answer/response_writer.hpp"
#include "endpoint/request/incoming_request.hpp"

namespace tavrin {

// What answers a request: it writes the answer for the request it is given.
using Handler = std::function<void(ResponseWriter&, const IncomingRequest&)>;

class Router {
 public:
  // Patterns ending in "/" match their subtree; others only their own path.
  void handle(std::string pattern, Handler handler);

  // The handler for a request of `method` to `path` (percent-decoded; "*"
  // for the asterisk form, the only target that gives that path), in HTTP/1.1
  // or later when `http11`, else HTTP/1.0:
  // - "*": for OPTIONS an empty 200; for any other method 400, closing the
  //   connection under HTTP/1.1;
  // - CONNECT: the path as sent (an authority matches no pattern);
  // - a path that is not in its clean form (path_cleaning.hpp): 301 to the
  //   clean form, the query kept;
  // - otherwise the exact pattern, else the longest subtree pattern, else
  //   "404 page not found".
  // The handler lives as long as the router.
  const Handler& route(std::string_view method, std::string_view path, bool http11) const;

 private:
  // The registered handler for `path`: exact pattern first, then the longest
  // subtree pattern; null when none matches.
  const Handler* match(std::string_view path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace tavrin
