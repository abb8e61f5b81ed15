#include "endpoint/request/request_target.hpp"

#include "text/ascii.hpp"
#include "text/percent_encoding.hpp"
#include "text/url_scheme.hpp"

namespace tavrin {

namespace {

// host, host:port, [v6]:port, with an optional "user@" in front: only the
// port and the brackets are checked, as far as routing needs.
bool isReadableAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  for (char c : port)
    if (!isAsciiDigit(c)) return false;
  return true;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
  if (target.empty() || containsAsciiControl(target)) return std::nullopt;
  RequestTarget out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  // CONNECT names an authority, not a path.
  const bool justAuthority = method == "CONNECT" && target.front() != '/';
  std::string withScheme;
  if (justAuthority) {
    withScheme = "http://";
    withScheme += target;
    target = withScheme;
  }

  // An absolute target begins with a scheme; one that begins with its colon
  // is no target.
  if (target.front() == ':') return std::nullopt;
  const std::string_view scheme = target.substr(0, schemeLength(target));
  std::string_view rest = target.substr(scheme.empty() ? 0 : scheme.size() + 1);

  // A lone '?' at the end opens an empty query.
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!scheme.empty()) return out;  // an opaque target: no path
    return std::nullopt;
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (!isReadableAuthority(authority)) return std::nullopt;
  }
  std::optional<std::string> path = percentDecoded(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace tavrin
