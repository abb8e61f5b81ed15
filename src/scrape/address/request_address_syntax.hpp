#pragma once
// What each part of a request address may hold, shared by the files that
// parse, resolve and write out addresses: the bytes that stand unescaped in
// each part, percent escapes, and the port after a host.

#include <string>
#include <string_view>

namespace tavrin::detail {

// Which part of an address a byte belongs to: each has its own set of bytes
// that may stand unescaped.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

// One of the sub-delimiters ! $ & ' ( ) * + , ; = that stand unescaped in
// most parts of an address.
bool isSubDelim(unsigned char c);

bool shouldEscape(unsigned char c, Part part);

// `text` with every byte that may not stand in `part` percent-escaped.
std::string escape(std::string_view text, Part part);

// Decodes percent escapes; on a malformed one, or a byte a host may not hold,
// gives back false with the reason.
bool unescape(std::string_view text, Part part, std::string& out, std::string& reason);

// Sets a decoded part and, when the written form differs from the default
// escaping, keeps the written form.
bool setEscapedPart(std::string_view raw, Part part, std::string& decoded, std::string& kept,
                    std::string& reason);

// The part as written out: the kept form when it is valid and decodes to the
// same bytes, otherwise the default escaping.
std::string escapedForm(const std::string& decoded, const std::string& kept, Part part);

// Empty, or a colon followed by digits only.
bool validOptionalPort(std::string_view port);

}  // namespace tavrin::detail
