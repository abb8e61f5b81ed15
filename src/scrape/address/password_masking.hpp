#pragma once
// The masking of passwords in addresses that a diagnostic line or an error
// text shows: the password of the user information becomes "***". The same
// reading names the passwords an address holds, so that the diagnostic log
// can keep them out of texts it did not form itself (see C-password-masking).

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// An address as written, parsed or not, with each password of user
// information shown as "***". User information is read in every segment of
// the text before its query and fragment (the segments are what lies between
// two "/"), so that it is found however the slashes and the scheme before it
// are mistyped (" http://u:p@h", "http:/u:p@h", "http:///u:p@h",
// "http//u:p@h", "http: //u:p@h"): a segment that holds an "@" after a ":"
// has the bytes from that first ":" to its last "@" masked. A segment that
// begins with an http or https scheme ("http:u:p@h") is read after it; any
// other word before a colon may be the user name of an address written
// without a scheme ("u:p@h:port"), and stays. This is the one place that
// masks an address for a log line.
std::string redactedAddressText(std::string_view text);

// The passwords that redactedAddressText masks in `text`, as written.
std::vector<std::string_view> writtenPasswords(std::string_view text);

// The same, each percent-decoded (as written when it holds a faulty escape).
std::vector<std::string> passwordsInAddress(std::string_view text);

// `text` with each occurrence of `address` (a text handed to the HTTP client
// library, which may quote it whole in its own messages) shown as
// redactedAddressText shows it.
std::string withAddressMasked(std::string_view text, std::string_view address);

}  // namespace tavrin
