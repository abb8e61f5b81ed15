#pragma once
// A diagnostic log destination that keeps every write in memory, for tests
// that check what the process logged. Each write is one line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "locking.hpp"

namespace tavrin::testing_support {

class CapturedLog final : public tavrin::LogDestination {
 public:
  tavrin::LogWriteResult write(std::string_view bytes) override {
    tavrin::LockGuard lock(mutex_);
    lines_.emplace_back(bytes);
    return {bytes.size(), std::nullopt};
  }
  std::vector<std::string> lines() const {
    tavrin::LockGuard lock(mutex_);
    return lines_;
  }
  // Everything written, in order.
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line;
    return all;
  }
  // How many lines hold `part`.
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable tavrin::Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace tavrin::testing_support
