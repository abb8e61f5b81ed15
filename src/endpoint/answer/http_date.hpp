#pragma once
// The Date of every framed answer: the HTTP date (IMF-fixdate, in GMT).

#include <ctime>
#include <string>
#include <string_view>

namespace tavrin {

// "Sun, 06 Nov 1994 08:49:37 GMT" for `when`.
std::string httpDate(std::time_t when);

// The HTTP date of the current second. Each thread forms it once a second
// and keeps it; the view holds until the thread's next call.
std::string_view currentHttpDate();

}  // namespace tavrin
