#pragma once
// The answers of every plugin a scrape asks, each asked on a worker thread of
// its own, while the scrape's own thread reads the queue listing: the
// requests do not depend on each other, and one after the other they would
// take the sum of their times (at 100,000 queues, 7.7 s for the listing and
// 4.2 s for a plugin: more than a 10 s scrape timeout).
//
// The workers are long-lived and shared by every scrape: a scrape hands its
// reads to workers that are idle and starts a worker only when none is, so
// that scrapes that follow each other start no thread at all. A worker left
// idle for a minute ends. The requests go through the transport as any
// other, so its pool of kept connections, its limits and the deadline apply
// to them unchanged. A read that no worker can take (none is idle and the
// process is at its task limit) is made on the thread that takes the answers
// instead. Nothing of a scrape is left running once its answers are taken,
// or its reads are given up.

#include <cstddef>
#include <optional>
#include <vector>

#include "error.hpp"
#include "locking.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/plugin/plugin_answer.hpp"

namespace tavrin {

class ManagementTransport;
struct ScrapeDeadline;  // scrape/transport/deadline.hpp

class PluginReads {
 public:
  // Starts a read of each request of `plugins` through `transport` under
  // `deadline` (if any); the three outlive this object.
  PluginReads(ManagementTransport& transport, const std::vector<ApiRequest>& plugins,
              const ScrapeDeadline* deadline);
  // Waits for every read still under way.
  ~PluginReads();
  PluginReads(const PluginReads&) = delete;
  PluginReads& operator=(const PluginReads&) = delete;

  // Each plugin's answer or failure line (readPlugin), in the order of the
  // requests, once every read has ended. Throws std::bad_alloc when memory
  // ran out in any of them.
  std::vector<Result<PluginAnswer>> take();

 private:
  struct Read {
    std::optional<Result<PluginAnswer>> outcome;
    bool outOfMemory = false;
    bool handedOver = false;  // to a worker; otherwise take() makes it
  };

  void run(std::size_t i);
  void ended();
  void waitForWorkers();

  ManagementTransport& transport_;
  const std::vector<ApiRequest>& plugins_;
  const ScrapeDeadline* deadline_;
  // One for each request, made before any is handed over and never moved
  // while one runs: each worker writes its own.
  std::vector<Read> reads_;
  Mutex mutex_;
  ConditionVariable ended_;
  std::size_t running_ GUARDED_BY(mutex_) = 0;  // reads handed over, not yet ended
};

}  // namespace tavrin
