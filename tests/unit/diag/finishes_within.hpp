#pragma once
// For tests whose fault would be a deadlock: the work runs on its own thread,
// and if it has not finished in time the test program ends at once with a
// message instead of hanging until the test runner's own limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace tavrin::testing_support {

inline void finishesWithin(std::chrono::seconds limit, const char* what,
                           std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> finished = task.get_future();
  std::thread runner(std::move(task));
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not finish within %lld s (deadlock?)\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  finished.get();
}

}  // namespace tavrin::testing_support
