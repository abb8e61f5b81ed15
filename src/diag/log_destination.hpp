#pragma once
// Where diagnostic lines go: anything that takes a run of bytes in one write.

#include <string_view>

#include "error.hpp"

namespace tavrin {

class LogDestination {
 public:
  virtual ~LogDestination() = default;
  // One write of the whole run; gives back the count taken and an error.
  virtual WriteResult write(std::string_view bytes) = 0;
};

// The process's standard error; never closed.
class StandardErrorDestination final : public LogDestination {
 public:
  WriteResult write(std::string_view bytes) override;
};

}  // namespace tavrin
