#pragma once
// Where diagnostic lines go: anything that takes a run of bytes in one write.

#include <cstddef>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace tavrin {

// What became of one line handed to a destination.
struct LogWriteResult {
  std::size_t count = 0;       // bytes taken
  std::optional<Error> error;  // why the line was not taken
  // The destination could not take the line at once because its reader is
  // not reading (a system log whose queue is full): the line was dropped
  // instead of waiting for room.
  bool wouldBlock = false;
};

class LogDestination {
 public:
  virtual ~LogDestination() = default;
  // One write of the whole run; gives back the count taken and an error.
  // Called outside the diagnostic log's lock, by any number of threads at
  // once: a destination keeps its own lines from interleaving.
  virtual LogWriteResult write(std::string_view bytes) = 0;
};

// The process's standard error; never closed. A write never waits: the line
// goes to standard error's queue (see standard_streams.hpp), and one that
// finds the queue full is dropped and counted there, with its own line
// telling the count (docs/contract.md, C-unread-stream), so the write gives
// back an error but no wouldBlock: the log does not count it a second time.
class StandardErrorDestination final : public LogDestination {
 public:
  LogWriteResult write(std::string_view bytes) override;
};

}  // namespace tavrin
