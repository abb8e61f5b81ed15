#pragma once
// The error value every fallible operation gives back: a text, examined by
// the caller at once. Nothing is thrown from one subsystem into another.

#include <cstddef>
#include <optional>
#include <string>

struct Error {
  std::string text;
};

// What a write gives back: the count of bytes taken and, on failure, an error.
struct WriteResult {
  std::size_t count = 0;
  std::optional<Error> error;
};
