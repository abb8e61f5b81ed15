// An address written out again: whole, with its password masked, as a
// Referer, as the request line's target, and the host's parts; and the error
// texts that name an address.

#include <string>
#include <string_view>

#include "scrape/address/password_masking.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/address/request_address_syntax.hpp"
#include "text/host_port.hpp"
#include "text/quote.hpp"

namespace tavrin {

using namespace detail;

namespace {

std::string userinfoText(const RequestAddress& address, bool redactPassword) {
  std::string text = escape(address.username, Part::UserPassword);
  if (address.hasPassword) {
    text += ':';
    text += redactPassword ? std::string("***") : escape(address.password, Part::UserPassword);
  }
  return text;
}

enum class Shape { Full, Redacted, Referer };

std::string writeOut(const RequestAddress& a, Shape shape) {
  std::string out;
  if (!a.scheme.empty()) {
    out += a.scheme;
    out += ':';
  }
  if (!a.opaque.empty()) {
    out += a.opaque;
  } else {
    const bool withUser = a.hasUser && shape != Shape::Referer;
    if (!a.scheme.empty() || !a.host.empty() || withUser) {
      if (!(a.omitHost && a.host.empty() && !withUser)) {
        if (!a.host.empty() || !a.path.empty() || withUser) out += "//";
        if (withUser) {
          // A password is redacted in texts the operator reads; a user
          // without password is shown as written.
          out += userinfoText(a, shape == Shape::Redacted);
          out += '@';
        }
        if (!a.host.empty()) out += escape(a.host, Part::Host);
      }
    }
    const std::string path = a.escapedPath();
    if (!path.empty() && path[0] != '/' && !a.host.empty()) out += '/';
    if (out.empty()) {
      // "./" keeps a colon in the first segment from reading as a scheme.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (a.forceQuery || !a.rawQuery.empty()) {
    out += '?';
    out += a.rawQuery;
  }
  if (!a.fragment.empty() && shape != Shape::Referer) {
    out += '#';
    out += a.escapedFragment();
  }
  return out;
}

}  // namespace

std::string RequestAddress::hostname() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string RequestAddress::port() const {
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return {};
}

std::string RequestAddress::portOrDefault() const {
  std::string p = port();
  if (p.empty()) p = defaultPort(scheme);
  return p;
}

std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

std::string RequestAddress::canonicalHostPort() const {
  return joinHostPort(hostname(), portOrDefault());
}

std::string RequestAddress::escapedPath() const {
  if (path == "*" && rawPath.empty()) return "*";
  return escapedForm(path, rawPath, Part::Path);
}

std::string RequestAddress::escapedFragment() const {
  return escapedForm(fragment, rawFragment, Part::Fragment);
}

std::string RequestAddress::requestTarget() const {
  std::string target;
  if (!opaque.empty()) {
    target = opaque.substr(0, 2) == "//" ? scheme + ":" + opaque : opaque;
  } else {
    target = escapedPath();
    if (target.empty()) target += '/';  // appended: see text/concat.hpp
  }
  if (forceQuery || !rawQuery.empty()) {
    target += '?';
    for (char c : rawQuery) {
      if (c == ' ') {
        target += "%20";
      } else {
        target += c;
      }
    }
  }
  return target;
}

std::string RequestAddress::text() const {
  return writeOut(*this, Shape::Full);
}
std::string RequestAddress::redactedText() const {
  // The parsed user information is masked as it is written out; an address
  // with no authority ("user:password@host", read as the scheme "user") is
  // masked as text.
  return redactedAddressText(writeOut(*this, Shape::Redacted));
}
std::string RequestAddress::refererText() const {
  return writeOut(*this, Shape::Referer);
}

std::string operationError(std::string_view word, std::string_view address,
                           std::string_view cause) {
  std::string text(word);
  text += ' ';
  text += quoteText(address);
  text += ": ";
  text += cause;
  return text;
}

}  // namespace tavrin
