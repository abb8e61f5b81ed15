#include "text/system_error_text.hpp"

#include <string.h>

#include "text/concat.hpp"

namespace tavrin {

namespace {

// strerror_r comes in two forms: the GNU one gives back the text, which may
// or may not be in `buffer`; the POSIX one fills `buffer` and gives back 0.
[[maybe_unused]] const char* textOf(const char* gnuText, const char*) {
  return gnuText;
}
[[maybe_unused]] const char* textOf(int posixResult, const char* buffer) {
  return posixResult == 0 ? buffer : nullptr;
}

}  // namespace

std::string systemErrorText(int code) {
  char buffer[256] = {};
  const char* text = textOf(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return concat("Unknown error ", std::to_string(code));
  return text;
}

}  // namespace tavrin
