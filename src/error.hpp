#pragma once
// The error value every fallible operation gives back: a text, examined by
// the caller at once. Nothing is thrown from one subsystem into another.

#include <boost/system/result.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {

struct Error {
  std::string text;
};

// What an operation gives back: its value, or the Error that kept it from
// one. `has_value()` (or the conversion to bool) tells which; `value()`,
// `*` and `->` reach the value, `error()` the error. An operation whose
// callers tell failures apart gives an error type derived from Error.
template <typename T, typename E = Error>
using Result = boost::system::result<T, E>;

// What Result::value() throws when it holds an error (of any type derived
// from Error); no caller lets it come to that, since each examines the
// result first.
[[noreturn]] inline void throw_exception_from_error(const Error& error,
                                                    const boost::source_location&) {
  throw std::logic_error("value() of a failed result: " + error.text);
}

// What a write gives back: the count of bytes taken and, on failure, an error.
struct WriteResult {
  std::size_t count = 0;
  std::optional<Error> error;
};

}  // namespace tavrin
