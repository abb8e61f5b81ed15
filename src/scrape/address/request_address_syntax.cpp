/*
 * Decides byte by byte what may stand in each part of an address, and decodes and encodes the
 * parts by that rule. Reading goes through setEscapedPart, which checks and decodes a part and
 * keeps the written form only where encoding the decoded bytes would not reproduce it. Writing
 * goes through escapedForm, which prefers that kept form as long as it still matches the decoded
 * one. An empty kept form therefore means that the default escaping is right.
 */
#include "scrape/address/request_address_syntax.hpp"

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/percent_encoding.hpp"
#include "text/quote.hpp"

namespace tavrin::detail {

namespace {

bool isOneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool isSubDelim(unsigned char c) {
  return isOneOf(c, "!$&'()*+,;=");
}

// The character classes read best as tables of cases.
// clang-format off
bool shouldEscape(unsigned char c, Part part) {
  if (isAsciiAlphanumeric(static_cast<char>(c))) return false;
  if (part == Part::Host || part == Part::Zone) {
    // The colon and brackets stand because a host is held together with its port and IPv6
    // brackets.
    if (isSubDelim(c) || isOneOf(c, ":[]<>\"")) return false;
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (part) {
        case Part::Path: return c == '?';
        // Unescaped, these four would be read as the end of the user name or of the user
        // information.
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
// clang-format on

std::string escape(std::string_view text, Part part) {
  return percentEncoded(text, [part](unsigned char c) { return !shouldEscape(c, part); });
}

bool unescape(std::string_view text, Part part, std::string& out, std::string& reason) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == '%') {
      // substr stops at the end of the text, so a cut-off "%4" is quoted as it is.
      if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
          hexDigitValue(text[i + 2]) < 0) {
        reason = "invalid URL escape " + quoteText(text.substr(i, 3));
        return false;
      }
      const std::string_view escaped = text.substr(i, 3);
      const int value = hexDigitValue(text[i + 1]) << 4 | hexDigitValue(text[i + 2]);
      // A host may escape only bytes beyond ASCII (and %25 before a zone).
      if (part == Part::Host && hexDigitValue(text[i + 1]) < 8 && escaped != "%25") {
        reason = "invalid URL escape " + quoteText(escaped);
        return false;
      }
      // In a zone "%20" passes, but "%2F" does not, since a host may not hold "/".
      if (part == Part::Zone && escaped != "%25" && value != ' ' &&
          shouldEscape(static_cast<unsigned char>(value), Part::Host)) {
        reason = "invalid URL escape " + quoteText(escaped);
        return false;
      }
      i += 2;
    } else if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      reason = "invalid character " + quoteText(text.substr(i, 1)) + " in host name";
      return false;
    }
  }
  // Every escape is well formed by now.
  out = *percentDecoded(text);
  return true;
}

namespace {

// True when `raw` may be sent as it stands in that part.
bool validEncoded(std::string_view raw, Part part) {
  for (unsigned char c : raw) {
    // "%" passes as a byte only; escapedForm checks the escapes by decoding.
    if (isSubDelim(c) || isOneOf(c, ":@[]%")) continue;
    if (shouldEscape(c, part)) return false;
  }
  return true;
}

}  // namespace

bool setEscapedPart(std::string_view raw, Part part, std::string& decoded, std::string& kept,
                    std::string& reason) {
  if (!unescape(raw, part, decoded, reason)) return false;
  // "/a%2Fb" decodes to "/a/b", which encodes without the escape, so the written form is kept.
  if (escape(decoded, part) == raw) {
    kept.clear();
  } else {
    kept.assign(raw);
  }
  return true;
}

std::string escapedForm(const std::string& decoded, const std::string& kept, Part part) {
  // A kept "/a b" fails here for its space and goes out as "/a%20b". The decoding below catches a
  // kept form gone stale because the decoded field was changed after parsing.
  if (!kept.empty() && validEncoded(kept, part)) {
    std::string check, reason;
    if (unescape(kept, part, check, reason) && check == decoded) return kept;
  }
  return escape(decoded, part);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tavrin::detail
