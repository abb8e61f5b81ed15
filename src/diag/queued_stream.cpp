#include "diag/queued_stream.hpp"

#include <system_error>
#include <utility>

#include "diag/standard_streams.hpp"
#include "text/decimal.hpp"

namespace tavrin {

QueuedStream::QueuedStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

QueuedStream::~QueuedStream() {
  {
    std::lock_guard lock(mutex_);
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
  std::unique_lock lock(mutex_);
  while (!queue_.empty() && !stopping_) {
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A failed write loses that line alone; it is not counted as dropped.
    (void)writeWhole(fd_, line);
    lock.lock();
    --waitingLines_;
    waitingBytes_ -= line.size();
    changed_.notify_all();
  }
  writerRunning_ = false;
  changed_.notify_all();
}

bool QueuedStream::write(std::string_view line, std::string_view noticePrefix) {
  std::unique_lock lock(mutex_);
  if (!dropping_) {
    // Every line queued before goes first; this one is then written here,
    // under the lock, so that nothing else reaches the descriptor meanwhile.
    changed_.wait(lock, [&] { return waitingLines_ == 0; });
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
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waitingLines_ == 0; });
}

void QueuedStream::stopDropping() {
  std::lock_guard lock(mutex_);
  dropping_ = false;
}

}  // namespace tavrin
