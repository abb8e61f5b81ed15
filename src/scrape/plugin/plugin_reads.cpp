#include "scrape/plugin/plugin_reads.hpp"

#include <new>
#include <system_error>
#include <utility>

#include "scrape/plugin/plugin_request.hpp"

namespace tavrin {

PluginReads::PluginReads(ManagementTransport& transport, const std::vector<ApiRequest>& plugins,
                         const ScrapeDeadline* deadline)
    : transport_(transport), plugins_(plugins), deadline_(deadline), reads_(plugins.size()) {
  for (std::size_t i = 0; i < reads_.size(); ++i) {
    try {
      reads_[i].thread = std::jthread([this, i] { run(i); });
    } catch (const std::system_error&) {
      // No thread to be had: take() makes this request itself.
    }
  }
}

PluginReads::~PluginReads() {
  for (Read& read : reads_) {
    if (read.thread.joinable()) read.thread.join();
  }
}

// Running out of memory on a read's own thread must not end the process:
// it is noted, and thrown again on the thread that takes the answers.
void PluginReads::run(std::size_t i) {
  try {
    reads_[i].outcome = readPlugin(transport_, plugins_[i], deadline_);
  } catch (const std::bad_alloc&) {
    reads_[i].outOfMemory = true;
  }
}

std::vector<Result<PluginAnswer>> PluginReads::take() {
  for (std::size_t i = 0; i < reads_.size(); ++i) {
    if (reads_[i].thread.joinable()) {
      reads_[i].thread.join();
    } else if (!reads_[i].outcome && !reads_[i].outOfMemory) {
      reads_[i].outcome = readPlugin(transport_, plugins_[i], deadline_);
    }
  }
  std::vector<Result<PluginAnswer>> answers;
  answers.reserve(reads_.size());
  for (Read& read : reads_) {
    if (read.outOfMemory) throw std::bad_alloc();
    answers.push_back(std::move(*read.outcome));
  }
  return answers;
}

}  // namespace tavrin
