// A queued stream on a pipe of the test's: lines that never wait for the
// pipe's reader, dropped and counted when the queue is full, told with the
// next line that goes through; the last lines of a process, which wait.

#include "diag/queued_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "finishes_within.hpp"

namespace {

using namespace tavrin;
using testing_support::finishesWithin;

using namespace std::chrono_literals;

// A pipe of one page, its write end handed to the stream under test.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writeEnd() const { return write_; }

  // Fills the pipe to the last byte with '#', as a reader that stopped
  // reading leaves it; gives the count written.
  std::size_t fill() {
    const int flags = ::fcntl(write_, F_GETFL);
    ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    while (::write(write_, "#", 1) == 1) ++filled;
    ::fcntl(write_, F_SETFL, flags);
    return filled;
  }

  // What the pipe holds once nothing more has come for `quiet`, the '#'
  // of fill() left out.
  std::string read(std::chrono::milliseconds quiet = 200ms) {
    std::string text;
    pollfd p{read_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, static_cast<int>(quiet.count())) == 1) {
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '#') text += buffer[i];
    }
    return text;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(QueuedStream, AStreamThatIsNotReadHoldsUpNoWriterAndTheDropsAreToldWithTheNextLine) {
  Pipe pipe;
  QueuedStream stream(pipe.writeEnd(), "the test pipe");
  const int kLines = static_cast<int>(QueuedStream::kMaxLines);
  for (int round = 0; round < 2; ++round) {
    // Nobody reads: the queue takes kMaxLines lines and drops the others.
    // The second round drops one line, for the singular.
    const int dropped = round == 0 ? 36 : 1;
    ASSERT_GT(pipe.fill(), 0u);
    std::vector<bool> taken;
    finishesWithin(10s, "lines to a pipe nobody reads", [&] {
      for (int i = 0; i < kLines + dropped; ++i)
        taken.push_back(stream.write("line " + std::to_string(i) + "\n", "P: "));
    });
    EXPECT_EQ(std::count(taken.begin(), taken.begin() + kLines, true), kLines);
    EXPECT_EQ(std::count(taken.begin() + kLines, taken.end(), true), 0);

    // The pipe is read again: the queued lines, whole and in order; the next
    // line follows the count of the lines dropped, with its prefix.
    EXPECT_EQ(pipe.read(), numbered(0, kLines));
    EXPECT_TRUE(stream.write("next\n", "P: "));
    stream.drain();
    const std::string told = dropped == 1 ? "P: 1 line of the test pipe was dropped"
                                          : "P: 36 lines of the test pipe were dropped";
    EXPECT_EQ(pipe.read(), told + " while it was not read\nnext\n");
    // Told once.
    EXPECT_TRUE(stream.write("after\n", "P: "));
    stream.drain();
    EXPECT_EQ(pipe.read(), "after\n");
  }
}

TEST(QueuedStream, LinesOfManyWritersArriveWholeAndEachOnce) {
  Pipe pipe;
  QueuedStream stream(pipe.writeEnd(), "the test pipe");
  constexpr int kWriters = 4;
  constexpr int kEach = 300;
  const std::string padding(500, 'p');  // some lines meet a full pipe and a full queue
  std::atomic<bool> writing{true};
  std::string received;
  std::thread reader([&] {
    while (writing) received += pipe.read(1ms);
  });
  std::atomic<int> taken{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (stream.write(std::to_string(w) + ":" + std::to_string(i) + padding + "\n", "N "))
          ++taken;
    });
  for (auto& writer : writers) writer.join();
  // One more line, into an empty queue, tells whatever was dropped last.
  stream.drain();
  ASSERT_TRUE(stream.write("end\n", "N "));
  stream.drain();
  writing = false;
  reader.join();
  received += pipe.read();

  // Each line whole; a writer's lines in its order; every line dropped is
  // told.
  ASSERT_TRUE(received.ends_with("end\n"));
  received.resize(received.size() - 4);
  int lines = 0;
  int told = 0;
  int last[kWriters] = {-1, -1, -1, -1};
  std::size_t at = 0;
  while (at < received.size()) {
    const std::size_t end = received.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line cut short at the end";
    const std::string line = received.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("N ")) {
      EXPECT_TRUE(line.ends_with(" dropped while it was not read")) << line;
      told += std::stoi(line.substr(2));
      continue;
    }
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int w = std::stoi(line.substr(0, colon));
    const int i = std::stoi(line.substr(colon + 1));
    EXPECT_EQ(line.substr(line.size() - padding.size()), padding);
    EXPECT_GT(i, last[w]) << line;
    last[w] = i;
    ++lines;
  }
  EXPECT_EQ(lines, taken.load());
  EXPECT_EQ(lines + told, kWriters * kEach);
}

TEST(QueuedStream, OnceItStopsDroppingALineWaitsUntilTheStreamTakesIt) {
  Pipe pipe;
  QueuedStream stream(pipe.writeEnd(), "the test pipe");
  pipe.fill();
  for (std::size_t i = 0; i < QueuedStream::kMaxLines; ++i) ASSERT_TRUE(stream.write("queued\n"));
  ASSERT_FALSE(stream.write("dropped\n")) << "the queue is full";

  stream.stopDropping();
  std::promise<bool> written;
  std::future<bool> result = written.get_future();
  std::thread last([&] { written.set_value(stream.write("the last line\n", "P: ")); });
  // Read until the last line has come: it is written, after every line
  // queued before it and the count of the one dropped.
  std::string received;
  finishesWithin(10s, "the last line", [&] {
    while (!received.ends_with("the last line\n")) received += pipe.read(10ms);
  });
  last.join();
  EXPECT_TRUE(result.get());
  std::string expected;
  for (std::size_t i = 0; i < QueuedStream::kMaxLines; ++i) expected += "queued\n";
  expected += "P: 1 line of the test pipe was dropped while it was not read\nthe last line\n";
  EXPECT_EQ(received, expected);
}

// This process's threads.
long threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}

TEST(QueuedStream, TheWriterThreadEndsWhenNothingIsLeftToWrite) {
  Pipe pipe;
  QueuedStream stream(pipe.writeEnd(), "the test pipe");
  const long before = threads();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(stream.write("line\n"));
    stream.drain();
    EXPECT_EQ(pipe.read(), "line\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (threads() != before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    EXPECT_EQ(threads(), before) << "round " << round;
  }
}

}  // namespace
