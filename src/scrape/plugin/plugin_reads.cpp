#include "scrape/plugin/plugin_reads.hpp"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "scrape/plugin/plugin_request.hpp"

namespace tavrin {

namespace {

// The name of each worker thread, as the process's thread list shows it.
constexpr const char* kWorkerName = "plugin-read";
// How long a worker waits for another read before it ends.
constexpr std::chrono::seconds kWorkerIdleLimit{60};

// The workers of the whole process. A read handed over goes to an idle
// worker; a new worker is started only when none is idle.
class ReadWorkers {
 public:
  // Hands `task` to a worker, which calls `ended` once it is back among the
  // idle ones: a scrape that waits for `ended` and is followed by another
  // finds the worker idle. False when none is idle and none can be started,
  // and the task was not taken.
  bool handOver(std::function<void()> task, std::function<void()> ended) EXCLUDES(mutex_) {
    UniqueLock lock(mutex_);
    tasks_.push_back({std::move(task), std::move(ended)});
    if (idle_ >= tasks_.size()) {
      changed_.notifyAll();
      return true;
    }
    try {
      std::thread worker([this] { work(); });
      // Named for whoever lists the process's threads (top -H, /proc).
      pthread_setname_np(worker.native_handle(), kWorkerName);
      worker.detach();
    } catch (const std::system_error&) {
      tasks_.pop_back();
      return false;
    }
    ++idle_;  // the new worker, counted idle until it takes a task
    return true;
  }

 private:
  void work() EXCLUDES(mutex_) {
    UniqueLock lock(mutex_);
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kWorkerIdleLimit;
      while (tasks_.empty()) {
        if (!changed_.waitUntil(lock, until) && tasks_.empty()) {
          --idle_;
          return;
        }
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      --idle_;
      lock.unlock();
      task.run();  // never throws: the read notes what it cannot hand back
      lock.lock();
      ++idle_;
      lock.unlock();
      task.ended();
      lock.lock();
    }
  }

  struct Task {
    std::function<void()> run;
    std::function<void()> ended;
  };

  Mutex mutex_;
  ConditionVariable changed_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting, or started and not yet waiting
};

// Made once and never destroyed: a worker may still be waiting on it when
// the process ends.
ReadWorkers& readWorkers() {
  static ReadWorkers* const workers = new ReadWorkers;
  return *workers;
}

}  // namespace

PluginReads::PluginReads(ManagementTransport& transport, const std::vector<ApiRequest>& plugins,
                         const ScrapeDeadline* deadline)
    : transport_(transport), plugins_(plugins), deadline_(deadline), reads_(plugins.size()) {
  for (std::size_t i = 0; i < reads_.size(); ++i) {
    {
      LockGuard lock(mutex_);
      ++running_;
    }
    try {
      reads_[i].handedOver = readWorkers().handOver([this, i] { run(i); }, [this] { ended(); });
    } catch (const std::bad_alloc&) {
      // No memory to hand it over: take() makes this request itself.
    }
    if (!reads_[i].handedOver) {
      LockGuard lock(mutex_);
      --running_;
    }
  }
}

PluginReads::~PluginReads() {
  waitForWorkers();
}

void PluginReads::waitForWorkers() {
  UniqueLock lock(mutex_);
  while (running_ != 0) ended_.wait(lock);
}

// Running out of memory on a worker must not end the process: it is noted,
// and thrown again on the thread that takes the answers.
void PluginReads::run(std::size_t i) {
  try {
    reads_[i].outcome = readPlugin(transport_, plugins_[i], deadline_);
  } catch (const std::bad_alloc&) {
    reads_[i].outOfMemory = true;
  }
}

void PluginReads::ended() {
  LockGuard lock(mutex_);
  if (--running_ == 0) ended_.notifyAll();
}

std::vector<Result<PluginAnswer>> PluginReads::take() {
  for (std::size_t i = 0; i < reads_.size(); ++i) {
    if (!reads_[i].handedOver) reads_[i].outcome = readPlugin(transport_, plugins_[i], deadline_);
  }
  waitForWorkers();
  std::vector<Result<PluginAnswer>> answers;
  answers.reserve(reads_.size());
  for (Read& read : reads_) {
    if (read.outOfMemory) throw std::bad_alloc();
    answers.push_back(std::move(*read.outcome));
  }
  return answers;
}

}  // namespace tavrin
