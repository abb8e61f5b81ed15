#pragma once
// The masking of passwords in addresses that a diagnostic line or an error
// text shows: the password of the user information becomes "***". The same
// reading names the passwords an address holds, so that the diagnostic log
// can keep them out of texts it did not form itself (see C-password-masking).
//
// This is the one place that reads an address for its passwords. Passwords
// are kept out of what the process writes in three places, each for what
// only it sees:
// - here, an address wherever a line shows one, parsed or not, whatever its
//   password (a short one included); the transport applies
//   withAddressMasked to the HTTP client library's message about a proxy
//   (transport/management_transport.cpp), which quotes the proxy whole;
// - the diagnostic log's scrub (diag/secret_scrub.hpp), on every line
//   whatever formed its text: the passwords the process knows, found in any
//   spelling, also where no address shows them. It cannot read addresses
//   itself: the diagnostic library lies below the scrape's;
// - the command line's messages (options.cpp): a rejected flag naming the
//   password shows its value as "***". Those messages go straight to
//   standard error, before the log knows any secret, and the options lie
//   below the scrape too.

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
// without a scheme ("u:p@h:port"), and stays.
std::string redactedAddressText(std::string_view text);

// The passwords that redactedAddressText masks in `text`, as written.
std::vector<std::string_view> writtenPasswords(std::string_view text);

// The same, each percent-decoded (as written when it holds a faulty escape).
std::vector<std::string> passwordsInAddress(std::string_view text);

// The passwords of a list of addresses separated by `separator`, each
// address read as redactedAddressText reads a text, from its start to the
// end of the list, across the separators that follow it: a password that
// holds the separator, written unescaped, is found whole ("u:pass,word@h"),
// and a query or fragment in one address does not end the reading of a
// later one. Each password once, ordered by where it begins, then ends; one
// may lie within another ("a:b,c:d@h" holds "b,c:d" and "d"). Found in one
// pass over the list, however many addresses it holds.
std::vector<std::string_view> writtenPasswordsInList(std::string_view text, char separator);

// `text` with each occurrence of `address` (a text handed to the HTTP client
// library, which may quote it whole in its own messages) shown as
// redactedAddressText shows it.
std::string withAddressMasked(std::string_view text, std::string_view address);

}  // namespace tavrin
