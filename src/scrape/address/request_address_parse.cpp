// Reading an address from its text: scheme, user information, host and port,
// path, query and fragment, each checked and decoded as it is read.

#include <string>
#include <string_view>
#include <utility>

#include "scrape/address/password_masking.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/address/request_address_syntax.hpp"
#include "text/ascii.hpp"
#include "text/percent_encoding.hpp"
#include "text/quote.hpp"
#include "text/url_scheme.hpp"

namespace tavrin {

using namespace detail;

namespace {

// `out` keeps the brackets and the port; hostname() and port() take them apart later. The port is
// checked as written, before any escape is decoded.
bool parseHost(std::string_view host, std::string& out, std::string& reason) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return false;
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + quoteText(colonPort) + " after host";
      return false;
    }
    // A zone starts at "%25" inside the brackets and may escape bytes that a host may not, so each
    // stretch is decoded by its own rule. "[fe80::1%25eth0]:80" is read as "[fe80::1", "%25eth0"
    // and "]:80", which join to "[fe80::1%eth0]:80".
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string first, second, third;
      if (!unescape(host.substr(0, zone), Part::Host, first, reason)) return false;
      if (!unescape(host.substr(zone, close - zone), Part::Zone, second, reason)) return false;
      if (!unescape(host.substr(close), Part::Host, third, reason)) return false;
      out = first + second + third;
      return true;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // "h:80" gives ":80" here, and "h:" gives ":", which passes as a port left empty.
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + quoteText(colonPort) + " after host";
      return false;
    }
  }
  return unescape(host, Part::Host, out, reason);
}

// Looks at the written form: "%" passes here and its escape is checked by unescape afterwards. ":"
// and "@" pass because parseAuthority splits at the first colon and the last "@", so more of
// either may stand inside.
bool validUserinfo(std::string_view text) {
  for (unsigned char c : text) {
    const bool allowed = isAsciiAlphanumeric(static_cast<char>(c)) || isSubDelim(c) || c == '-' ||
                         c == '.' || c == '_' || c == '~' || c == ':' || c == '%' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

bool parseAuthority(std::string_view authority, RequestAddress& address, std::string& reason) {
  // The last "@" ends the user information, so "u:p@ss@h" has the host "h" and the password
  // "p@ss".
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host comes first, so when both sides are faulty the reason names the host's fault.
  if (!parseHost(host, address.host, reason)) return false;
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    reason = "invalid userinfo";
    return false;
  }
  address.hasUser = true;
  // The first colon ends the user name and later ones belong to the password: "u:a:b" gives "a:b".
  // "u:" sets hasPassword with an empty password, so that it is written out with its colon again.
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    return unescape(userinfo, Part::UserPassword, address.username, reason);
  }
  address.hasPassword = true;
  if (!unescape(userinfo.substr(0, colon), Part::UserPassword, address.username, reason)) {
    return false;
  }
  if (!unescape(userinfo.substr(colon + 1), Part::UserPassword, address.password, reason)) {
    // The faulty escape itself would show bytes of the password.
    reason = "invalid URL escape in password";
    return false;
  }
  return true;
}

// The address without its fragment.
bool parseWithoutFragment(std::string_view text, RequestAddress& address, std::string& reason) {
  if (containsAsciiControl(text)) {
    reason = "invalid control character in URL";
    return false;
  }
  if (text == "*") {
    address.path += '*';  // appended: see text/concat.hpp
    return true;
  }
  if (!text.empty() && text[0] == ':') {
    reason = "missing protocol scheme";
    return false;
  }
  std::string_view rest = text;
  if (const std::size_t length = schemeLength(text); length > 0) {
    address.scheme.assign(text.substr(0, length));
    // defaultPort compares the scheme byte for byte; "HTTP" left as written would get no port.
    for (char& s : address.scheme) s = lowerAscii(s);
    rest = text.substr(length + 1);
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    address.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    address.rawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!address.scheme.empty()) {
      // What follows the scheme without a slash is neither split nor decoded: "http:u:p@h" keeps
      // "u:p@h" here, and host and user stay empty.
      address.opaque.assign(rest);
      return true;
    }
    // A colon in the first segment of a relative path would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  // "//h/a" names a host even without a scheme, while "///a" without one is a path as a whole.
  // After a scheme, "///a" has an empty authority and the path "/a".
  if (rest.substr(0, 2) == "//" && (!address.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, address, reason)) return false;
  } else if (!address.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // One slash after the scheme, as in "http:/a": writeOut reads this flag to leave out the "//".
    address.omitHost = true;
  }
  return setEscapedPart(rest, Part::Path, address.path, address.rawPath, reason);
}

}  // namespace

namespace {

// The whole address, fragment included; on failure `reason` says why and
// `inFragment` whether the fault lies in the fragment.
bool parseWhole(std::string_view text, RequestAddress& address, std::string& reason,
                bool& inFragment) {
  const std::size_t hash = text.find('#');
  inFragment = false;
  if (!parseWithoutFragment(text.substr(0, hash), address, reason)) {
    // In an address too mistyped for its user information to be read as
    // such ("http:/user:pass@host" holds it in its path), a faulty escape is
    // still not quoted when what reads as a password holds one: its bytes
    // are the password's (see C-password-masking).
    if (reason.starts_with("invalid URL escape \"")) {
      for (const std::string_view password : writtenPasswords(text)) {
        if (!percentDecoded(password)) reason = "invalid URL escape in password";
      }
    }
    return false;
  }
  if (hash == std::string_view::npos) return true;
  // Set before the fragment is read, because parseAddress decides by it how much of the input its
  // error shows.
  inFragment = true;
  return setEscapedPart(text.substr(hash + 1), Part::Fragment, address.fragment,
                        address.rawFragment, reason);
}

}  // namespace

Result<RequestAddress> parseAddress(std::string_view text) {
  RequestAddress address;
  std::string reason;
  bool inFragment = false;
  if (!parseWhole(text, address, reason, inFragment)) {
    // The error is built from the input, not from `address`, which a failure leaves partly filled.
    const std::string_view shown = inFragment ? text : text.substr(0, text.find('#'));
    return Error{operationError("parse", redactedAddressText(shown), reason)};
  }
  return address;
}

Result<RequestAddress> parseAddressForReason(std::string_view text) {
  RequestAddress address;
  std::string reason;
  bool inFragment = false;
  if (!parseWhole(text, address, reason, inFragment)) return Error{std::move(reason)};
  return address;
}

}  // namespace tavrin
