#pragma once
// Writing to the process's standard output and standard error: the usage
// text, the diagnostic log while it is on standard error, and the line a
// listing that cannot be decoded leaves on standard output.
//
// A text goes in one write wherever the stream takes it whole (a line to a
// pipe, a file or a terminal), so that texts written by several threads at
// once do not interleave; what a stream takes only in part is written on
// from where it stopped, and a write that a signal interrupts is made again.

#include <string_view>

#include "error.hpp"

namespace tavrin {

// Writes all of `bytes` to the open descriptor `fd`; on failure the count
// written before it and the system's text for the error.
WriteResult writeWhole(int fd, std::string_view bytes);

// The same to standard output and standard error; a failure is not told.
void writeStandardOutput(std::string_view text);
void writeStandardError(std::string_view text);

}  // namespace tavrin
