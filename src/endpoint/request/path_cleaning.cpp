/*
 * Brings request paths into canonical form and builds the redirect that points to the result.
 * cleanPath works on the decoded path purely as text, without looking at any file system.
 * redirectTo takes its output, encodes it again for use in an address, adds the query unchanged
 * and derives both the header value and the HTML body from that one address.
 */
#include "endpoint/request/path_cleaning.hpp"

#include "text/ascii.hpp"
#include "text/percent_encoding.hpp"

namespace tavrin {

namespace {

// '%' is not in the list, so a literal percent sign in a decoded path becomes %25 and decodes back
// to itself.
bool keptInPath(unsigned char c) {
  if (isAsciiAlphanumeric(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether a path that starts with '/' is already in canonical form, so that
// the common case costs no rebuilding.
bool isClean(std::string_view p) {
  // Only what follows each slash matters: "//", "/./" and a final "/.." are caught, while names
  // such as "/.x" or "/..x" pass.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view next = p.substr(i + 1);
    if (!next.empty() && next.front() == '/') return false;
    if (next == "." || next.substr(0, 2) == "./") return false;
    if (next == ".." || next.substr(0, 3) == "../") return false;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared outside the block because `path` becomes a view into it and is read until the end.
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted += path;
    path = rooted;
  }
  if (isClean(path)) return std::string(path);

  // Lexical processing, element by element; `out` always starts with '/'.
  std::string out = "/";
  std::size_t at = 1;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // For "/a/b/../c", `out` goes from "/a/b/" to "/a/b" to "/a/", then "/a/c/". At the root
      // there is nothing to remove, so "/../x" gives "/x".
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last element
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out += element;
    out += '/';
  }
  if (out.size() > 1) out.pop_back();
  // "/a/b/../" gives "/a/", but "/a/b/.." gives "/a", since the input's last byte decides.
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEncoded(path, keptInPath);
}

std::string escapeNonAscii(std::string_view text) {
  return percentEncoded(
      text, [](unsigned char c) { return c < 0x80; }, HexCase::Lower);
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Redirect redirectTo(std::string_view cleanedPath, std::string_view rawQuery) {
  std::string address = escapePath(cleanedPath);
  if (!rawQuery.empty()) {
    address += '?';
    address += rawQuery;
  }
  Redirect r;
  // The path is already ASCII after escapePath, so this changes only raw bytes in the query. The
  // body is built from the address before this step and keeps them.
  r.location = escapeNonAscii(address);
  r.body = "<a href=\"" + escapeHtml(address) + "\">Moved Permanently</a>.\n\n";
  return r;
}

}  // namespace tavrin
