/*
 * Picks the handler that answers a request, from the registered patterns or from the fixed
 * handlers defined here. route() looks for "*" first, then for an unclean path, and only then asks
 * match() for a pattern. The caller gets a reference and runs the handler itself. Registration has
 * to be over before that, because a growing routes_ may move its handlers and leave the reference
 * dangling.
 */
#include "endpoint/router.hpp"

#include "endpoint/request/path_cleaning.hpp"

namespace tavrin {

namespace {

// "OPTIONS *" asks what the server as a whole supports: an empty 200.
void answerOptionsAsterisk(ResponseWriter& writer, const IncomingRequest&) {
  writer.setHeader("Content-Length", "0");
}

// "*" names no resource that another method could act on.
void refuseAsteriskClosing(ResponseWriter& writer, const IncomingRequest&) {
  writer.setHeader("Connection", "close");
  writer.setStatus(400);
}

void refuseAsterisk(ResponseWriter& writer, const IncomingRequest&) {
  writer.setStatus(400);
}

void redirectToCleanPath(ResponseWriter& writer, const IncomingRequest& request) {
  // The path is cleaned again here because route() hands on only the handler, not the clean path
  // it compared with.
  const Redirect redirect = redirectTo(cleanPath(request.path), request.rawQuery);
  writer.setHeader("Location", redirect.location);
  if (request.method == "GET" || request.method == "HEAD")
    writer.setHeader("Content-Type", "text/html; charset=utf-8");
  writer.setStatus(301);
  if (request.method == "GET") writer.write(redirect.body);
}

void notFound(ResponseWriter& writer, const IncomingRequest&) {
  writer.setHeader("Content-Type", "text/plain; charset=utf-8");
  writer.setHeader("X-Content-Type-Options", "nosniff");
  writer.setStatus(404);
  writer.write("404 page not found\n");
}

// route() returns references, so these must be lasting Handler objects: a function converted in
// its return statement would be a temporary.
const Handler kOptionsAsterisk = answerOptionsAsterisk;
const Handler kRefuseAsteriskClosing = refuseAsteriskClosing;
const Handler kRefuseAsterisk = refuseAsterisk;
const Handler kRedirectToCleanPath = redirectToCleanPath;
const Handler kNotFound = notFound;

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const Handler& Router::route(std::string_view method, std::string_view path, bool http11) const {
  if (path == "*") {
    if (method == "OPTIONS") return kOptionsAsterisk;
    return http11 ? kRefuseAsteriskClosing : kRefuseAsterisk;
  }
  // CONNECT names an authority, which is never cleaned.
  if (method != "CONNECT" && cleanPath(path) != path) return kRedirectToCleanPath;
  const Handler* handler = match(path);
  return handler ? *handler : kNotFound;
}

const Handler* Router::match(std::string_view path) const {
  // Of two equal patterns the first registered wins.
  for (const auto& [pattern, handler] : routes_)
    if (pattern == path) return &handler;
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    // With "/" and "/metrics" registered, "/metrics/x" falls to "/", since "/metrics" has no final
    // slash and matches only itself.
    if (pattern.empty() || pattern.back() != '/') continue;
    if (path.substr(0, pattern.size()) == pattern && pattern.size() > bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

}  // namespace tavrin
