#pragma once
// Choosing an answer's Content-Type from its first bytes, after the WHATWG
// MIME Sniffing rules: plain text when no binary byte shows, else
// "application/octet-stream"; markup, documents, images, audio and video,
// fonts and archives by the leading signatures content_sniffing.cpp lists.

#include <cstddef>
#include <string_view>

namespace tavrin {

// Bytes looked at: the first 512 of an answer's body.
inline constexpr std::size_t kSniffLength = 512;

// The Content-Type for a body that begins with `data`; never empty.
std::string_view detectContentType(std::string_view data);

}  // namespace tavrin
