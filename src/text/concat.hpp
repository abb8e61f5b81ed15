#pragma once
// Texts built by appending their pieces to one string.
//
// GCC 12 at -O3 warns of an overlapping copy (-Wrestrict, "may overlap")
// where a string literal is joined to a std::string with "+", or assigned
// to one ("[" + host, text = "/"). The copy cannot overlap, but our builds
// treat warnings as errors. Appending to a string never draws the warning:
// a text that begins with a literal is built with concat(), and a
// one-character text is appended to an empty string (text += '/') rather
// than assigned.

#include <string>
#include <string_view>

namespace tavrin {

// The pieces (anything a std::string_view can be made from) one after
// another.
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ... + 0));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace tavrin
