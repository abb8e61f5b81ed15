#pragma once
// The address of a management API request: parsed from text, resolved
// against a redirect's Location, and written out again for the request line,
// the Referer and the error texts.

#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrin {

struct RequestAddress {
  std::string scheme;  // lower case; empty for a relative address
  std::string opaque;  // what follows "scheme:" when it does not begin with a slash
  bool hasUser = false;
  std::string username;  // decoded
  bool hasPassword = false;
  std::string password;     // decoded
  std::string host;         // decoded; "name", "name:port" or "[v6]:port"
  bool omitHost = false;    // "scheme:///path": an empty authority
  std::string path;         // decoded
  std::string rawPath;      // as written, when that differs from the default escaping
  bool forceQuery = false;  // a lone "?" at the end
  std::string rawQuery;     // byte for byte
  std::string fragment;     // decoded
  std::string rawFragment;  // as written, when that differs from the default escaping

  // The host without port and brackets, and the port ("" when none).
  std::string hostname() const;
  std::string port() const;
  // The port to connect to: the explicit one, else the scheme's (defaultPort).
  std::string portOrDefault() const;
  // hostname and port joined again, with the scheme's port when none is given
  // ("[::1]:80" for IPv6): what pool keys, proxy exceptions and the
  // authorization rule compare.
  std::string canonicalHostPort() const;

  std::string escapedPath() const;
  std::string escapedFragment() const;
  // Path and query as they go on the request line. The query is sent byte for
  // byte, except that a space travels as %20 (a raw space breaks the line).
  std::string requestTarget() const;
  // The whole address written out from its parts.
  std::string text() const;
  // The same with the password of the user information shown as "***".
  std::string redactedText() const;
  // The same without the user information and the fragment: the Referer.
  std::string refererText() const;
};

// The port of a scheme this client or its proxies speak: "80" for http,
// "443" for https, "1080" for socks5; empty for any other.
std::string_view defaultPort(std::string_view scheme);

// Parses an absolute or relative address. A failure reads "parse \"...\":
// reason", naming the input without its fragment (unless the fault lies in
// the fragment) with the password of its user information shown as "***".
Result<RequestAddress> parseAddress(std::string_view text);
// The same for a caller that names the text itself: a failure is the
// reason alone ("invalid port \":x\" after host").
Result<RequestAddress> parseAddressForReason(std::string_view text);

// Resolves `reference` (a Location value) against `base`, removing dot
// segments from the path.
Result<RequestAddress> resolveAddress(const RequestAddress& base, std::string_view reference);

// "word \"address\": cause", the shape of every building and sending error.
std::string operationError(std::string_view word, std::string_view address, std::string_view cause);

}  // namespace tavrin
