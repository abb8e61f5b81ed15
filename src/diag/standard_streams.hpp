#pragma once
// Writing to the process's standard output and standard error: the line a
// listing that cannot be decoded leaves on standard output, the diagnostic
// log while it is on standard error, and the usage text.
//
// Both streams are shared with other processes and may stop taking bytes
// (a pipe nobody reads, a stalled journal): a line written while the
// service runs never waits for them. Each has a queue and a writer of its
// own (QueuedStream); a line the queue has no room for is dropped and
// counted (docs/contract.md, C-unread-stream).
//
// A text goes in one write wherever the stream takes it whole (a line to a
// pipe, a file or a terminal), so that texts do not interleave; what a
// stream takes only in part is written on from where it stopped, and a write
// that a signal interrupts is made again.

#include <string_view>

#include "diag/queued_stream.hpp"
#include "error.hpp"

namespace tavrin {

// Writes all of `bytes` to the open descriptor `fd`, waiting as long as it
// takes; on failure the count written before it and the system's text for
// the error.
WriteResult writeWhole(int fd, std::string_view bytes);

// The process's two streams, made at their first use and never destroyed.
QueuedStream& standardOutput();
QueuedStream& standardError();

// Queues `text` for standard output; never waits. A failure is not told.
void writeStandardOutput(std::string_view text);

// Writes `text` to standard error at once, waiting until it is taken: for
// the usage text and the messages of a rejected command line, which are
// written before anything else runs and are all the process does.
void writeStandardError(std::string_view text);

}  // namespace tavrin
