#pragma once
// Lines for a descriptor that the process shares with others (its standard
// output and standard error: a terminal, a pipe, the journal's stream), so
// written that the thread with a line to write never waits for the
// descriptor: the line goes into a bounded queue, and a thread of the
// stream's own makes the writes, which may wait. The descriptor's own flags
// are left as they are: O_NONBLOCK would reach every other process that
// shares it. See docs/contract.md, C-unread-stream.
//
// A line that finds the queue full is dropped and counted, and the next line
// that goes through is preceded by one line telling how many were dropped.
// Each line goes whole, in one write wherever the descriptor takes it whole,
// in the order the lines were queued. The writer thread runs while there are
// lines to write and ends when the queue is empty, so that an idle process
// keeps no thread for it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "locking.hpp"

namespace tavrin {

class QueuedStream {
 public:
  // The most lines, and the most bytes, waiting at once (the line being
  // written included); a line longer than kMaxBytes is taken when nothing
  // waits.
  static constexpr std::size_t kMaxLines = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{64} * 1024;

  // Lines for the open descriptor `fd`, which is neither closed nor changed
  // here; `name` names it in the line telling of dropped lines ("standard
  // output").
  QueuedStream(int fd, std::string name);
  // Waits for the line being written, if any; the lines still queued are
  // not written.
  ~QueuedStream();
  QueuedStream(const QueuedStream&) = delete;
  QueuedStream& operator=(const QueuedStream&) = delete;

  // Queues `line` and returns at once: true when queued, false when dropped
  // (the queue is full, or no writer thread could be started). When lines
  // were dropped before, the line is preceded by `noticePrefix` (the
  // diagnostic log's date and time, or nothing), "N lines of NAME were
  // dropped while it was not read" and a line feed.
  bool write(std::string_view line, std::string_view noticePrefix = {});

  // Returns once every line queued before has been written (or its write
  // has failed).
  void drain();

  // From now on no line is dropped: each is written on its caller's thread,
  // after every line queued before, and the call waits until the descriptor
  // has taken it. For the process's last line (see main).
  void stopDropping();

 private:
  // Starts the writer thread unless it runs; false when none can be had.
  bool startWriter() REQUIRES(mutex_);
  // The writer thread: writes the queued lines in order until none is left.
  void writeQueued();
  // The line telling of the lines dropped, or nothing.
  std::string notice(std::string_view prefix) const REQUIRES(mutex_);

  const int fd_;
  const std::string name_;

  Mutex mutex_;
  ConditionVariable changed_;                         // a line written, or the writer ended
  std::deque<std::string> queue_ GUARDED_BY(mutex_);  // not yet taken by the writer
  std::size_t waitingLines_ GUARDED_BY(mutex_) = 0;   // queued, and the one being written
  std::size_t waitingBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;  // since the last notice that was queued
  bool writerRunning_ GUARDED_BY(mutex_) = false;
  bool dropping_ GUARDED_BY(mutex_) = true;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The last writer started; joined before the next.
  std::thread writer_ GUARDED_BY(mutex_);
};

}  // namespace tavrin
