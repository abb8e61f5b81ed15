#pragma once
// Quoting a text for a diagnostic line or an error text.

#include <string>
#include <string_view>

namespace tavrin {

// The text between double quotes, with a backslash before a double quote or
// a backslash and an escape sequence for each character that cannot be
// printed: \a \b \f \n \r \t \v, \xHH for other control bytes and for bytes
// that are not well-formed UTF-8, \uHHHH or \UHHHHHHHH for characters beyond
// ASCII that do not print (controls, format characters, separators other
// than the plain space, private use, non-characters).
std::string quoteText(std::string_view text);

}  // namespace tavrin
