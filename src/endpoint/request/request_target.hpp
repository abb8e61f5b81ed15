#pragma once
// Reading a request's target: origin form ("/path?query"), absolute form
// ("http://host/path?query"), authority form (CONNECT's "host:port") and
// "*". The path comes out percent-decoded, the query exactly as sent.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct RequestTarget {
  std::string path;      // percent-decoded; empty for an authority or opaque target
  std::string rawQuery;  // the bytes after the first '?', without it
};

// Nothing when the target cannot be read (a bad percent escape, a control
// byte, a relative path, a malformed authority): the request is then
// answered "400 Bad Request".
std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target);

}  // namespace tavrin
