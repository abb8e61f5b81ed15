#pragma once
// Cleaning a request path and the address of the redirect to the cleaned
// path.

#include <string>
#include <string_view>

namespace tavrin {

// The canonical form of a path: "/" for an empty path, a leading slash
// added, runs of slashes made one, "." elements removed, each ".." removing
// the element before it (never above the root); a trailing slash stays
// unless the result is "/".
std::string cleanPath(std::string_view path);

// The path as it stands in an address: every byte other than letters,
// digits and - _ . ~ $ & + , / : ; = @ percent-encoded.
std::string escapePath(std::string_view path);

// Bytes outside ASCII percent-encoded; all others kept.
std::string escapeNonAscii(std::string_view text);

// & < > " ' written as character references.
std::string escapeHtml(std::string_view text);

// The redirect to a cleaned path, keeping the request's query.
struct Redirect {
  std::string location;  // the Location header's value
  std::string body;      // the body of an answer to GET
};
Redirect redirectTo(std::string_view cleanedPath, std::string_view rawQuery);

}  // namespace tavrin
