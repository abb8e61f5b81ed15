#pragma once
// The masking of passwords in addresses that a diagnostic line or an error
// text shows: the password of the user information becomes "***".

#include <string>
#include <string_view>

namespace tavrin {

// An address as written, parsed or not, with the password of its user
// information shown as "***": what follows the first colon of the part
// before the last "@" of the authority, which ends at the first "/", "?" or
// "#". The authority begins after "//" ("scheme://user:password@host...",
// "//user:password@host..."); without "//", after an http or https scheme
// ("http:user:password@host"), and otherwise at the start of the text
// ("user:password@host:port", with or without a scheme of another name).
// This is the one place that masks an address for a log line.
std::string redactedAddressText(std::string_view text);

}  // namespace tavrin
