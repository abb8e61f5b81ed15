// A redirect's Location resolved against the address of the request that
// met it.

#include <string>
#include <string_view>

#include "scrape/address/request_address.hpp"
#include "scrape/address/request_address_syntax.hpp"

namespace tavrin {

using namespace detail;

namespace {

// Removes "." and ".." segments from the joined path, as for a reference.
std::string resolvePath(const std::string& base, const std::string& reference) {
  std::string full;
  if (reference.empty()) {
    full = base;
  } else if (reference[0] != '/') {
    // A relative reference replaces what follows the base's last slash: "/a/b" and "c" give
    // "/a/c".
    const std::size_t slash = base.rfind('/');
    full = (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + reference;
  } else {
    full = reference;
  }
  // An empty path stays empty and does not become "/".
  if (full.empty()) return {};

  std::string out = "/";
  // True while the next element needs no slash before it, because `out` still ends in the root's.
  bool first = true;
  std::string_view remaining = full;
  std::string_view element;
  bool found = true;
  while (found) {
    const std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    element = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (element == ".") {
      first = false;
      continue;
    }
    if (element == "..") {
      // Drops the last element written, never going above the root.
      const std::size_t lastSlash = out.rfind('/');
      out.resize(lastSlash == 0 ? 1 : lastSlash);
      first = lastSlash == 0;
    } else {
      if (!first) out += '/';
      out += element;
      first = false;
    }
  }
  // A path that ends in a dot segment names a directory: "/a/b/.." becomes "/a/", not "/a".
  if (element == "." || element == "..") out += '/';
  // The empty element before a leading slash clears `first`, so "/a/b/../d" has grown to "//a/d"
  // by now; one slash is dropped to give "/a/d".
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

}  // namespace

Result<RequestAddress> resolveAddress(const RequestAddress& base, std::string_view reference) {
  Result<RequestAddress> parsed = parseAddress(reference);
  if (!parsed) return parsed;
  const RequestAddress& ref = *parsed;
  RequestAddress url = ref;
  std::string reason;
  if (url.scheme.empty()) url.scheme = base.scheme;
  // Asks `ref`, not `url`, whose scheme may just have come from the base. A reference with a host
  // of its own, such as "//other/x", takes nothing else from the base, so the base's user and
  // password do not travel to it.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    setEscapedPart(resolvePath(ref.escapedPath(), ""), Part::Path, url.path, url.rawPath, reason);
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUser = url.hasPassword = false;
    url.username.clear();
    url.password.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  // "#x" keeps the base's query, whereas a lone "?" drops it.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.rawFragment = base.rawFragment;
    }
  }
  url.host = base.host;
  url.hasUser = base.hasUser;
  url.username = base.username;
  url.hasPassword = base.hasPassword;
  url.password = base.password;
  // Paths are joined in escaped form so that "%2F" stays inside its segment instead of splitting
  // it.
  setEscapedPart(resolvePath(base.escapedPath(), ref.escapedPath()), Part::Path, url.path,
                 url.rawPath, reason);
  return url;
}

}  // namespace tavrin
