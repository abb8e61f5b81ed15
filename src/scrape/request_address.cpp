/*
 * Parses address text into a RequestAddress, writes it back in several forms and resolves a
 * reference against a base. parseAddress cuts off the fragment, then the scheme, the query, the
 * authority and the path, in that order. Path and fragment are stored decoded, with the written
 * form kept beside them when default escaping would not reproduce it. The writers choose between
 * the two through escapedForm, so an address goes out as it was spelled. Parse errors quote the
 * address through redactedAddressText, which works on raw text because no parsed fields can be
 * relied on then.
 */
#include "scrape/request_address.hpp"

#include <algorithm>
#include <cstdint>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/percent_encoding.hpp"
#include "text/quote.hpp"

namespace {

// Which part of an address a byte belongs to: each has its own set of bytes
// that may stand unescaped.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

// Bytes no branch accepts are escaped, among them the space, bytes beyond ASCII and "%" itself; a
// literal percent sign is therefore written "%25" in each part.
bool shouldEscape(unsigned char c, Part part) {
  if (tavrin::isAsciiAlphanumeric(c)) return false;
  // The host field also holds the port and the brackets of an IPv6 address, so colons and brackets
  // must stand here.
  if (part == Part::Host || part == Part::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (part) {
        // A "?" would start the query. A "/" stays, so a decoded "%2F" can no longer be told from
        // a separator; setEscapedPart keeps the written form for that reason.
        case Part::Path: return c == '?';
        // Each of these four would end or split the user information if it stood bare.
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view text, Part part) {
  return tavrin::percentEncoded(text, [part](unsigned char c) { return !shouldEscape(c, part); });
}

// Decodes percent escapes; on a malformed one, or a byte a host may not hold,
// gives back false with the reason.
bool unescape(std::string_view text, Part part, std::string& out, std::string& reason) {
  // The first pass only checks, so `out` is untouched on failure and the second pass can decode
  // without testing the digits again.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text: "%4" at the end fails here before its missing digit
      // is read.
      if (i + 2 >= text.size() || tavrin::hexDigitValue(text[i + 1]) < 0 ||
          tavrin::hexDigitValue(text[i + 2]) < 0) {
        reason = "invalid URL escape " + tavrin::quoteText(text.substr(i, 3));
        return false;
      }
      const std::string_view escaped = text.substr(i, 3);
      const int value =
          tavrin::hexDigitValue(text[i + 1]) << 4 | tavrin::hexDigitValue(text[i + 2]);
      // A host may escape only bytes beyond ASCII (and %25 before a zone).
      if (part == Part::Host && tavrin::hexDigitValue(text[i + 1]) < 8 && escaped != "%25") {
        reason = "invalid URL escape " + tavrin::quoteText(escaped);
        return false;
      }
      // A zone may escape a space or any byte that could stand bare in a host: "%20" and "%41"
      // pass, "%2F" does not.
      if (part == Part::Zone && escaped != "%25" && value != ' ' &&
          shouldEscape(static_cast<unsigned char>(value), Part::Host)) {
        reason = "invalid URL escape " + tavrin::quoteText(escaped);
        return false;
      }
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      reason = "invalid character " + tavrin::quoteText(text.substr(i, 1)) + " in host name";
      return false;
    }
  }
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // For "%2F" this is 2 << 4 | 15 = 47, the byte "/".
      out += static_cast<char>(tavrin::hexDigitValue(text[i + 1]) << 4 |
                               tavrin::hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// True when `raw` may be sent as it stands in that part.
bool validEncoded(std::string_view raw, Part part) {
  // Accepts some bytes that default escaping would change, such as "[" in a path. "%" passes
  // without a look at its digits; escapedForm has unescape check those.
  for (unsigned char c : raw) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

// Sets a decoded part and, when the written form differs from the default
// escaping, keeps the written form.
bool setEscapedPart(std::string_view raw, Part part, std::string& decoded, std::string& kept,
                    std::string& reason) {
  if (!unescape(raw, part, decoded, reason)) return false;
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" and not to the written text, so the
  // written form is kept. For "/a%20b" both agree and `kept` stays empty.
  if (escape(decoded, part) == raw) {
    kept.clear();
  } else {
    kept.assign(raw);
  }
  return true;
}

std::string escapedForm(const std::string& decoded, const std::string& kept, Part part) {
  // The kept form counts only while it still decodes to the decoded field. If a caller changes
  // that field alone, the stale spelling is passed over and the field is escaped afresh.
  if (!kept.empty() && validEncoded(kept, part)) {
    std::string check, reason;
    if (unescape(kept, part, check, reason) && check == decoded) return kept;
  }
  return escape(decoded, part);
}

// Takes the port with its colon. Nothing at all and a lone ":" both pass, so "h:" is a valid host
// with an empty port.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parseHost(std::string_view host, std::string& out, std::string& reason) {
  if (!host.empty() && host[0] == '[') {
    // A bracketed address has colons of its own, so the port is looked for only after the last
    // "]".
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return false;
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + tavrin::quoteText(colonPort) + " after host";
      return false;
    }
    // A zone has looser escape rules than the address around it, so the three pieces are decoded
    // apart: "[fe80::1%25en0]:80" gives "[fe80::1", "%en0" and "]:80", joined again in `out`.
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
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + tavrin::quoteText(colonPort) + " after host";
      return false;
    }
  }
  return unescape(host, Part::Host, out, reason);
}

// Checks the text before decoding, hence "%" is allowed; whether an escape is well formed is left
// to unescape.
bool validUserinfo(std::string_view text) {
  for (unsigned char c : text) {
    if (tavrin::isAsciiAlphanumeric(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool parseAuthority(std::string_view authority, RequestAddress& address, std::string& reason) {
  // The last "@" divides, so an earlier one belongs to the user information: "a@b@h" is user "a@b"
  // at host "h".
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(host, address.host, reason)) return false;
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    reason = "invalid userinfo";
    return false;
  }
  address.hasUser = true;
  // The first colon divides, so a password may contain more of them: "u:p:q" has the password
  // "p:q". hasPassword tells "u:@h", with an empty password, from "u@h", with none.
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
  if (tavrin::containsAsciiControl(text)) {
    reason = "invalid control character in URL";
    return false;
  }
  // A lone "*" is a whole address and skips the path's escaping, which would turn it into "%2A".
  if (text == "*") {
    address.path = "*";
    return true;
  }
  // A scheme: a letter, then letters, digits, "+", "-" or "."; then a colon.
  std::string_view rest = text;
  // Only a colon reached through scheme characters ends a scheme. Any other byte, or a digit or
  // sign in first place, leaves the scheme empty and `rest` as the whole text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (tavrin::isAsciiLetter(c)) continue;
    if (tavrin::isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        reason = "missing protocol scheme";
        return false;
      }
      address.scheme.assign(text.substr(0, i));
      for (char& s : address.scheme) s = tavrin::lowerAscii(s);
      rest = text.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    address.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    address.rawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // With a scheme but no leading slash, as in "mailto:x", the remainder is kept unparsed in
  // `opaque`, and host and path stay empty.
  if (rest.empty() || rest[0] != '/') {
    if (!address.scheme.empty()) {
      address.opaque.assign(rest);
      return true;
    }
    // A colon in the first segment of a relative path would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  if (rest.substr(0, 2) == "//" && (!address.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, address, reason)) return false;
  } else if (!address.scheme.empty() && !rest.empty() && rest[0] == '/') {
    address.omitHost = true;
  }
  return setEscapedPart(rest, Part::Path, address.path, address.rawPath, reason);
}

// Removes "." and ".." segments from the joined path, as for a reference.
std::string resolvePath(const std::string& base, const std::string& reference) {
  std::string full;
  if (reference.empty()) {
    full = base;
  } else if (reference[0] != '/') {
    // A relative reference replaces what follows the base's last slash: "/a/b/c" with "../d" gives
    // "/a/b/../d", which the loop below reduces to "/a/d".
    const std::size_t slash = base.rfind('/');
    full = (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + reference;
  } else {
    full = reference;
  }
  if (full.empty()) return {};

  // A full path starting with "/" yields an empty first element, so `out` grows as "//a/b" until
  // the extra slash is erased at the end. `first` suppresses the separator only while nothing has
  // been written after the root.
  std::string out = "/";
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
  // A path ending in a dot segment names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (element == "." || element == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

std::string userinfoText(const RequestAddress& address, bool redactPassword) {
  std::string text = escape(address.username, Part::UserPassword);
  if (address.hasPassword) {
    text += ':';
    text += redactPassword ? std::string("***") : escape(address.password, Part::UserPassword);
  }
  return text;
}

enum class Shape { Full, Redacted, Referer };

// Redacted masks the password; Referer leaves out the user information and the fragment
// altogether.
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
        // The slashes are left out when nothing would follow them, so a bare "http:" is written
        // back unchanged.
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
    // Without this slash a path set as "x" would run into the host name.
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

// In "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole
// before its brackets are removed; the result is "::1".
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

// An absent port and an empty one ("h:") both give the scheme's default; other schemes give an
// empty text.
std::string RequestAddress::portOrDefault() const {
  std::string p = port();
  if (!p.empty()) return p;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

// hostname() has removed the brackets, so a colon in the name marks an IPv6 address and they are
// put back: "::1" over https gives "[::1]:443".
std::string RequestAddress::canonicalHostPort() const {
  const std::string name = hostname();
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + portOrDefault();
  return name + ":" + portOrDefault();
}

std::string RequestAddress::escapedPath() const {
  // The path's default escaping would encode the asterisk.
  if (path == "*" && rawPath.empty()) return "*";
  return escapedForm(path, rawPath, Part::Path);
}

std::string RequestAddress::escapedFragment() const {
  return escapedForm(fragment, rawFragment, Part::Fragment);
}

std::string RequestAddress::requestTarget() const {
  std::string target;
  if (!opaque.empty()) {
    // An opaque part starting with "//" is sent in absolute form, with its scheme before it.
    target = opaque.substr(0, 2) == "//" ? scheme + ":" + opaque : opaque;
  } else {
    target = escapedPath();
    // push_back: GCC 12 at -O3 takes an assignment here for an overlapping copy.
    if (target.empty()) target.push_back('/');
  }
  if (forceQuery || !rawQuery.empty()) {
    target += '?';
    for (char c : rawQuery) {
      // The query is kept as written, never decoded, so a bare space can reach this point; it
      // would end the target early in a request line.
      if (c == ' ') {
        target += "%20";
      } else {
        target += c;
      }
    }
  }
  return target;
}

std::string RequestAddress::text() const { return writeOut(*this, Shape::Full); }
std::string RequestAddress::redactedText() const { return writeOut(*this, Shape::Redacted); }
std::string RequestAddress::refererText() const { return writeOut(*this, Shape::Referer); }

Result<RequestAddress> parseAddress(std::string_view text) {
  // The first "#" ends everything else, so a "?" or "/" behind it belongs to the fragment.
  const std::size_t hash = text.find('#');
  const std::string_view beforeFragment = text.substr(0, hash);
  RequestAddress address;
  std::string reason;
  if (!parseWithoutFragment(beforeFragment, address, reason)) {
    return Error{operationError("parse", redactedAddressText(beforeFragment), reason)};
  }
  if (hash != std::string_view::npos) {
    if (!setEscapedPart(text.substr(hash + 1), Part::Fragment, address.fragment,
                        address.rawFragment, reason)) {
      return Error{operationError("parse", redactedAddressText(text), reason)};
    }
  }
  return address;
}

std::string redactedAddressText(std::string_view text) {
  // The scheme as the parser reads it: a letter, then letters, digits, "+",
  // "-" or "."; then a colon.
  std::size_t authority = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) authority = i + 1;
    break;
  }
  // Without an authority there is nowhere to look for user information, and the text is returned
  // as it is.
  if (text.substr(authority, 2) != "//") return std::string(text);
  authority += 2;
  const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
  const std::size_t at = text.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = text.substr(authority, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authority + colon + 1));
  out += "***";
  out += text.substr(authority + at);
  return out;
}

Result<RequestAddress> resolveAddress(const RequestAddress& base, std::string_view reference) {
  Result<RequestAddress> parsed = parseAddress(reference);
  if (!parsed) return parsed;
  const RequestAddress& ref = *parsed;
  RequestAddress url = ref;
  std::string reason;
  if (url.scheme.empty()) url.scheme = base.scheme;
  // A reference with a scheme, host or user of its own takes nothing from the base but a missing
  // scheme; its path only loses its dot segments.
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
  // An empty reference or a bare "#f" keeps the base's query, while "?" alone drops it. The base's
  // fragment survives only when the reference has none.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.rawFragment = base.rawFragment;
    }
  }
  // The reference named no host or user, so the base's credentials go with its host.
  url.host = base.host;
  url.hasUser = base.hasUser;
  url.username = base.username;
  url.hasPassword = base.hasPassword;
  url.password = base.password;
  // Joins the escaped paths, so that an encoded "%2F" is not taken for a separator.
  setEscapedPart(resolvePath(base.escapedPath(), ref.escapedPath()), Part::Path, url.path,
                 url.rawPath, reason);
  return url;
}

// Masks nothing itself: callers must pass an address that is already redacted.
std::string operationError(std::string_view word, std::string_view address, std::string_view cause) {
  std::string text(word);
  text += ' ';
  text += tavrin::quoteText(address);
  text += ": ";
  text += cause;
  return text;
}
