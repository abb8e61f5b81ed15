#pragma once
// The answers of every plugin a scrape asks, each asked on a thread of its
// own, while the scrape's own thread reads the queue listing: the requests
// do not depend on each other, and one after the other they would take the
// sum of their times (at 100,000 queues, 7.7 s for the listing and 4.2 s for
// a plugin: more than a 10 s scrape timeout). A request whose thread cannot
// be started (the process is at its task limit) is made on the thread that
// takes the answers instead. Nothing is left running once the answers are
// taken, or the reads are given up.

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "error.hpp"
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
    std::jthread thread;  // not joinable: none could be started
  };

  void run(std::size_t i);

  ManagementTransport& transport_;
  const std::vector<ApiRequest>& plugins_;
  const ScrapeDeadline* deadline_;
  // One for each request, made before any thread starts and never moved
  // while one runs: each thread writes its own.
  std::vector<Read> reads_;
};

}  // namespace tavrin
