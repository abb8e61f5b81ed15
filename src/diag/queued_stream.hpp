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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin {

class QueuedStream {
 public:
  // The most lines, and the most bytes, waiting at once (the line being
  // written included); a line longer than kMaxBytes is taken when nothing
  // waits.
  static constexpr std::size_t kMaxLines = 64;
  static constexpr std::size_t kMaxBytes = 64 * 1024;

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
  // Lock held.
  bool startWriter();
  // The writer thread: writes the queued lines in order until none is left.
  void writeQueued();
  // The line telling of the lines dropped, or nothing. Lock held.
  std::string notice(std::string_view prefix) const;

  const int fd_;
  const std::string name_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a line written, or the writer ended
  std::deque<std::string> queue_;    // not yet taken by the writer
  std::size_t waitingLines_ = 0;     // queued, and the one being written
  std::size_t waitingBytes_ = 0;
  std::uint64_t dropped_ = 0;  // since the last notice that was queued
  bool writerRunning_ = false;
  bool dropping_ = true;
  bool stopping_ = false;
  std::thread writer_;  // the last writer started; joined before the next
};

}  // namespace tavrin
