#include "diag/queued_stream.hpp"

#include <system_error>
#include <utility>

#include "diag/standard_streams.hpp"
#include "text/decimal.hpp"

namespace tavrin {

QueuedStream::QueuedStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

QueuedStream::~QueuedStream() {
  {
    LockGuard lock(mutex_);
    stopping_ = true;
  }
  if (writer_.joinable()) writer_.join();
}

std::string QueuedStream::notice(std::string_view prefix) const {
  if (dropped_ == 0) return {};
  std::string text(prefix);
  appendDecimal(text, dropped_);
  text += dropped_ == 1 ? " line of " : " lines of ";
  text += name_;
  text += dropped_ == 1 ? " was" : " were";
  text += " dropped while it was not read\n";
  return text;
}

bool QueuedStream::startWriter() {
  if (writerRunning_) return true;
  // The last writer has ended its loop (it said so under the lock): the
  // join waits at most for its return.
  if (writer_.joinable()) writer_.join();
  try {
    writer_ = std::thread([this] { writeQueued(); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had now (a task limit): the next line tries again
  }
  writerRunning_ = true;
  return true;
}

void QueuedStream::writeQueued() {
  UniqueLock lock(mutex_);
  while (!queue_.empty() && !stopping_) {
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A failed write loses that line alone; it is not counted as dropped.
    (void)writeWhole(fd_, line);
    lock.lock();
    --waitingLines_;
    waitingBytes_ -= line.size();
    changed_.notifyAll();
  }
  writerRunning_ = false;
  changed_.notifyAll();
}

bool QueuedStream::write(std::string_view line, std::string_view noticePrefix) {
  UniqueLock lock(mutex_);
  if (!dropping_) {
    // Every line queued before goes first; this one is then written here,
    // under the lock, so that nothing else reaches the descriptor meanwhile.
    while (waitingLines_ != 0) changed_.wait(lock);
    const std::string told = notice(noticePrefix);
    if (!told.empty()) (void)writeWhole(fd_, told);
    dropped_ = 0;
    return !writeWhole(fd_, line).error;
  }

  std::string told = notice(noticePrefix);
  const std::size_t lines = told.empty() ? 1 : 2;
  const std::size_t bytes = told.size() + line.size();
  const bool room = waitingLines_ + lines <= kMaxLines &&
                    (waitingBytes_ == 0 || waitingBytes_ + bytes <= kMaxBytes);
  if (!room || !startWriter()) {
    ++dropped_;
    return false;
  }
  if (!told.empty()) queue_.push_back(std::move(told));
  queue_.emplace_back(line);
  waitingLines_ += lines;
  waitingBytes_ += bytes;
  dropped_ = 0;
  return true;
}

void QueuedStream::drain() {
  UniqueLock lock(mutex_);
  while (waitingLines_ != 0) changed_.wait(lock);
}

void QueuedStream::stopDropping() {
  LockGuard lock(mutex_);
  dropping_ = false;
}

}  // namespace tavrin
