#pragma once
// The text of a system error number, the one wording every line and error
// text of the process uses for it.

#include <string>

namespace tavrin {

// The C library's text for the error number `code`, as the system words it
// ("Address already in use", "Unknown error 1234" for a number it does not
// know). Safe on any thread at any time: std::strerror may hand every
// caller one shared buffer. A line whose fixed wording puts the cause in
// lower case says so where it calls lowerFirstLetter on it.
std::string systemErrorText(int code);

}  // namespace tavrin
