// The diagnostic log: line layout, operands, one write per line, lost
// lines, and destinations replaced while other threads write.

#include "diag/diagnostic_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diag/standard_streams.hpp"
#include "finishes_within.hpp"

namespace {

using namespace tavrin;
using testing_support::finishesWithin;

using namespace std::chrono_literals;

constexpr std::time_t kDecember4 = 1638608707;    // 2021-12-04 09:05:07 UTC
constexpr std::time_t kFirstOf2022 = 1640995200;  // 2022-01-01 00:00:00 UTC
constexpr const char* kDecember4Header = "2021/12/04 09:05:07 ";

// Keeps every write it is given, each as one piece; can be told to fail
// some of them, or to refuse them as a system log that is not reading does.
class RecordingDestination final : public LogDestination {
 public:
  LogWriteResult write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
    if (failing_.count(writes_.size())) return {0, Error{"refused"}};
    if (notReading_) return {0, Error{"Resource temporarily unavailable"}, true};
    return {bytes.size(), std::nullopt};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Write number `n` (counting from 1) fails.
  void failWrite(std::size_t n) { failing_.insert(n); }
  // Until told otherwise, every write is refused at once (wouldBlock).
  void stopReading(bool stopped) {
    std::lock_guard lock(mutex_);
    notReading_ = stopped;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::set<std::size_t> failing_;
  bool notReading_ = false;
};

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override { useZone("UTC"); }
  static void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  std::shared_ptr<RecordingDestination> destination_ = std::make_shared<RecordingDestination>();
};

std::string headerFor(const std::tm& local) {
  char out[20];
  DiagnosticLog::formatHeader(local, out);
  return std::string(out, sizeof out);
}

TEST(DiagnosticLogHeader, TwentyBytesZeroPadded) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* header;
  };
  const Case cases[] = {
      {2021, 12, 4, 9, 5, 7, "2021/12/04 09:05:07 "},
      {2022, 1, 1, 0, 0, 0, "2022/01/01 00:00:00 "},
      {1999, 12, 31, 23, 59, 59, "1999/12/31 23:59:59 "},
      {987, 10, 10, 10, 10, 10, "0987/10/10 10:10:10 "},
      {5, 2, 28, 1, 2, 3, "0005/02/28 01:02:03 "},
  };
  for (const Case& c : cases) {
    std::tm local{};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    EXPECT_EQ(headerFor(local), c.header);
  }
}

TEST_F(DiagnosticLogTest, TheHeaderIsLocalTimeFromOneClockReading) {
  const std::pair<const char*, std::string> cases[] = {
      {"UTC", "2022/01/01 00:00:00 "},
      // Two hours east of UTC: the last hour of 2021 in UTC is already 2022.
      {"XYZ-2", "2022/01/01 01:00:00 "},
      // Ten hours west: still the day before.
      {"ABC+10", "2021/12/31 13:00:00 "},
  };
  for (const auto& [zone, header] : cases) {
    useZone(zone);
    auto destination = std::make_shared<RecordingDestination>();
    int readings = 0;
    const std::time_t when = std::string(zone) == "UTC" ? kFirstOf2022 : kFirstOf2022 - 3600;
    DiagnosticLog log(destination, [&] {
      ++readings;
      return when;
    });
    log.logMessage("m");
    EXPECT_EQ(destination->writes(), std::vector<std::string>{header + "m\n"}) << zone;
    EXPECT_EQ(readings, 1) << zone;
  }
}

TEST_F(DiagnosticLogTest, LogLineJoinsOperandsWithOneSpaceAndAlwaysEndsWithALineFeed) {
  DiagnosticLog log(destination_, [] { return kDecember4; });
  const std::string h = kDecember4Header;
  log.logLine(Error{"Unix syslog delivery error"});
  log.logLine();
  log.logLine("listen", "tcp");
  log.logLine(Error{"status"}, 401);
  log.logLine(std::string("count"), -9223372036854775807LL - 1, 0u);
  log.logLine(std::string_view("view"), Error{""}, "after an empty error");
  log.logLine("ends with a line feed\n");
  log.logLine(Error{"inner\nline"});
  EXPECT_EQ(destination_->writes(), (std::vector<std::string>{
                                        h + "Unix syslog delivery error\n",
                                        h + "\n",
                                        h + "listen tcp\n",
                                        h + "status 401\n",
                                        h + "count -9223372036854775808 0\n",
                                        h + "view  after an empty error\n",
                                        h + "ends with a line feed\n\n",
                                        h + "inner\nline\n",
                                    }));
}

TEST_F(DiagnosticLogTest, LogMessageAddsALineFeedOnlyWhenMissing) {
  DiagnosticLog log(destination_, [] { return kDecember4; });
  const std::string h = kDecember4Header;
  const std::pair<std::string, std::string> cases[] = {
      {"http: Accept error: too many open files; retrying in 5ms\n",
       "http: Accept error: too many open files; retrying in 5ms\n"},
      {"no line feed", "no line feed\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"first\nsecond\nthird", "first\nsecond\nthird\n"},
      {"two at the end\n\n", "two at the end\n\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
  };
  std::vector<std::string> expected;
  for (const auto& [message, written] : cases) {
    log.logMessage(message);
    expected.push_back(h + written);
  }
  // One write per line, each the whole line with one header at its start.
  EXPECT_EQ(destination_->writes(), expected);
}

// The message part of a line: what follows the header, without the final
// line feed.
std::string messageOf(const std::string& line) {
  EXPECT_GE(line.size(), 21u) << line.substr(0, 60);
  EXPECT_EQ(line.back(), '\n');
  return line.substr(20, line.size() - 21);
}

// The offsets in `text` where a cut may fall: between two whole UTF-8
// sequences, and not inside a backslash escape ("\\", "\x41", "\u00e9",
// "\U0001f600", "\n").
std::set<std::size_t> cutPlaces(const std::string& text) {
  std::set<std::size_t> places;
  for (std::size_t i = 0; i < text.size();) {
    places.insert(i);
    const unsigned char c = text[i];
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c == '\\' && i + 1 < text.size()) {
      const char kind = text[i + 1];
      length = kind == 'x' ? 4 : kind == 'u' ? 6 : kind == 'U' ? 10 : 2;
    }
    i += length;
  }
  places.insert(text.size());
  return places;
}

// A cut message: what is kept of its beginning and of its end, and the
// marker between them.
struct Cut {
  std::string head;
  std::string marker;
  std::string tail;
};
Cut cutOf(const std::string& shown) {
  const std::size_t at = shown.find(" [cut, ");
  if (at == std::string::npos) return {shown, "", ""};
  const std::size_t end = shown.find(" bytes in all] ", at) + 15;
  return {shown.substr(0, at), shown.substr(at, end - at), shown.substr(end)};
}

TEST_F(DiagnosticLogTest, LongMessagesAreCutToTheLimitWithAMarker) {
  const std::size_t limit = DiagnosticLog::kMaxMessageBytes;
  ASSERT_EQ(limit, 7788u);
  DiagnosticLog log(destination_, [] { return kDecember4; });

  // Up to the limit a message goes whole; its final line feed is not counted.
  log.logMessage(std::string(limit, 'a'));
  log.logMessage(std::string(limit, 'b') + "\n");
  log.logLine(std::string(limit - 1, 'c'));
  // Past it, the message keeps its beginning and its end, half the room
  // each, and the marker in the middle, all within the limit.
  log.logMessage(std::string(limit + 1, 'd'));
  log.logLine(Error{std::string(800000, 'e')});
  // The line of a filter too long for the broker: its address at the
  // beginning, the status at the end.
  const std::string address =
      "Get \"http://127.0.0.1:15672/api/queues?page=1&name=" + std::string(9000, 'a') + "\"";
  const std::string refused = address + ": management API answered status 414";
  log.logLine(Error{refused});
  const std::vector<std::string> writes = destination_->writes();
  ASSERT_EQ(writes.size(), 6u);
  EXPECT_EQ(messageOf(writes[0]), std::string(limit, 'a'));
  EXPECT_EQ(messageOf(writes[1]), std::string(limit, 'b'));
  EXPECT_EQ(messageOf(writes[2]), std::string(limit - 1, 'c'));
  const std::string cutShort = " [cut, 7789 bytes in all] ";
  const std::size_t roomShort = limit - cutShort.size();
  EXPECT_EQ(messageOf(writes[3]), std::string(roomShort / 2, 'd') + cutShort +
                                      std::string(roomShort - roomShort / 2, 'd'));
  const std::string cutLong = " [cut, 800000 bytes in all] ";
  const std::size_t roomLong = limit - cutLong.size();
  EXPECT_EQ(messageOf(writes[4]),
            std::string(roomLong / 2, 'e') + cutLong + std::string(roomLong - roomLong / 2, 'e'));
  const std::string shown = messageOf(writes[5]);
  EXPECT_EQ(shown.size(), limit);
  EXPECT_TRUE(shown.starts_with("Get \"http://127.0.0.1:15672/api/queues?page=1&name=aaaa"))
      << shown.substr(0, 80);
  EXPECT_TRUE(shown.ends_with("aaaa\": management API answered status 414"))
      << shown.substr(shown.size() - 80);
  EXPECT_NE(shown.find("aaaa [cut, " + std::to_string(refused.size()) + " bytes in all] aaaa"),
            std::string::npos);
}

TEST_F(DiagnosticLogTest, ACutSplitsNoUtf8SequenceAndNoEscape) {
  const std::size_t limit = DiagnosticLog::kMaxMessageBytes;
  // Units that a cut must not split, each repeated past the limit between a
  // few bytes of padding before and after, so that each end of the cut falls
  // at every place in a unit.
  const std::string units[] = {
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\x01",         "\\u00e9",   "\\U0001f600",
      "\\\\",     "\\n",          "a\\\\\\\"",        "\\x7f\xc3\xa9", "\\\\\\x01",
  };
  for (const std::string& unit : units) {
    for (std::size_t front = 0; front <= unit.size(); ++front)
      for (std::size_t back = 0; back <= unit.size(); ++back) {
        std::string message(front, 'p');
        while (message.size() <= limit + unit.size()) message += unit;
        message += std::string(back, 'p');
        auto destination = std::make_shared<RecordingDestination>();
        DiagnosticLog log(destination, [] { return kDecember4; });
        log.logMessage(message);
        ASSERT_EQ(destination->writes().size(), 1u);
        const std::string shown = messageOf(destination->writes()[0]);
        const Cut cut = cutOf(shown);
        const std::string marker = " [cut, " + std::to_string(message.size()) + " bytes in all] ";
        const std::string where = ::testing::PrintToString(unit) + " with " +
                                  std::to_string(front) + " bytes of padding before and " +
                                  std::to_string(back) + " after";
        ASSERT_EQ(cut.marker, marker) << where;
        EXPECT_LE(shown.size(), limit) << where;
        ASSERT_TRUE(message.starts_with(cut.head)) << where;
        ASSERT_TRUE(message.ends_with(cut.tail)) << where;
        const std::set<std::size_t> places = cutPlaces(message);
        EXPECT_TRUE(places.contains(cut.head.size()))
            << where << ": the beginning ends with "
            << ::testing::PrintToString(cut.head.substr(cut.head.size() - 12));
        EXPECT_TRUE(places.contains(message.size() - cut.tail.size()))
            << where << ": the end begins with "
            << ::testing::PrintToString(cut.tail.substr(0, 12));
        // Each end loses less than one unit of its share of the room.
        const std::size_t room = limit - marker.size();
        EXPECT_GT(cut.head.size() + unit.size(), room / 2) << where;
        EXPECT_GT(cut.tail.size() + unit.size(), room - cut.head.size()) << where;
      }
  }
}

TEST_F(DiagnosticLogTest, AFailedWriteLosesThatLineOnly) {
  DiagnosticLog log(destination_, [] { return kDecember4; });
  destination_->failWrite(2);
  log.logMessage("one");
  log.logMessage("two");
  log.logLine("three");
  const std::string h = kDecember4Header;
  EXPECT_EQ(destination_->writes(),
            (std::vector<std::string>{h + "one\n", h + "two\n", h + "three\n"}))
      << "not retried, and the next line goes to the same destination";
}

TEST_F(DiagnosticLogTest, LinesRefusedAtOnceAreCountedAndToldBeforeTheNextLineThatGoes) {
  DiagnosticLog log(destination_, [] { return kDecember4; });
  const std::string h = kDecember4Header;
  log.logMessage("one");
  destination_->stopReading(true);
  log.logMessage("two");
  // From now on each line tries the notice first; refused, the line is
  // dropped without a try of its own.
  log.logLine(Error{"three"});
  log.logMessage("four");
  destination_->stopReading(false);
  log.logMessage("five");
  log.logMessage("six");
  // One refused line, then a notice that is itself refused: the count waits.
  destination_->stopReading(true);
  log.logMessage("seven");
  log.logMessage("eight");
  destination_->stopReading(false);
  log.logMessage("nine");
  EXPECT_EQ(destination_->writes(),
            (std::vector<std::string>{
                h + "one\n", h + "two\n",
                h + "1 diagnostic line was dropped while the system log was not reading\n",
                h + "2 diagnostic lines were dropped while the system log was not reading\n",
                h + "3 diagnostic lines were dropped while the system log was not reading\n",
                h + "five\n", h + "six\n", h + "seven\n",
                h + "1 diagnostic line was dropped while the system log was not reading\n",
                h + "2 diagnostic lines were dropped while the system log was not reading\n",
                h + "nine\n"}));
}

TEST_F(DiagnosticLogTest, TheCountOfDroppedLinesGoesWithTheLogToItsNextDestination) {
  DiagnosticLog log(destination_, [] { return kDecember4; });
  destination_->stopReading(true);
  log.logMessage("lost");
  log.logMessage("lost too");
  // The next scrape's connection: the count is the log's, not the old one's.
  auto next = std::make_shared<RecordingDestination>();
  log.setLogDestination(next);
  log.logMessage("through");
  const std::string h = kDecember4Header;
  EXPECT_EQ(next->writes(),
            (std::vector<std::string>{
                h + "2 diagnostic lines were dropped while the system log was not reading\n",
                h + "through\n"}));
  // A line lost for another reason (a failed write) is not counted: no
  // notice comes before the next line.
  next->failWrite(3);
  log.logMessage("failed");
  log.logMessage("after");
  EXPECT_EQ(next->writes(),
            (std::vector<std::string>{
                h + "2 diagnostic lines were dropped while the system log was not reading\n",
                h + "through\n", h + "failed\n", h + "after\n"}));
}

// A destination whose writes wait until released, like a standard error that
// nobody reads.
class StuckDestination final : public LogDestination {
 public:
  LogWriteResult write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return {bytes.size(), std::nullopt};
  }
  void waitForWriter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(DiagnosticLogTest, AWriteThatWaitsHoldsUpNeitherReplacementsNorOtherDestinations) {
  auto stuck = std::make_shared<StuckDestination>();
  DiagnosticLog log(stuck, [] { return kDecember4; });
  std::thread writer([&] { log.logMessage("to the stuck destination"); });
  stuck->waitForWriter();
  // What every scrape does while another thread's line waits: point the log
  // at its own connection and write its line there.
  finishesWithin(10s, "a replacement and a line while another line waits", [&] {
    log.setLogDestination(destination_);
    log.logMessage("elsewhere");
  });
  EXPECT_EQ(destination_->writes(),
            std::vector<std::string>{std::string(kDecember4Header) + "elsewhere\n"});
  stuck->release();
  writer.join();
}

TEST_F(DiagnosticLogTest, ReplacingTheDestinationReleasesTheOldOne) {
  DiagnosticLog log(destination_, [] { return kDecember4; });
  std::weak_ptr<RecordingDestination> old = destination_;
  log.logMessage("to the first");
  auto next = std::make_shared<RecordingDestination>();
  destination_.reset();
  EXPECT_FALSE(old.expired()) << "the log holds its destination";
  log.setLogDestination(next);
  EXPECT_TRUE(old.expired());
  log.logMessage("to the second");
  EXPECT_EQ(next->writes(),
            std::vector<std::string>{std::string(kDecember4Header) + "to the second\n"});
}

TEST_F(DiagnosticLogTest, LinesWhileTheDestinationIsReplacedGoWholeToOneDestination) {
  auto first = std::make_shared<RecordingDestination>();
  auto second = std::make_shared<RecordingDestination>();
  DiagnosticLog log(first, [] { return kDecember4; });

  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  const std::string padding(200, 'p');
  std::atomic<int> writing{kWriters};
  std::atomic<int> started{0};
  std::atomic<int> replacements{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kLines; ++i) {
        // Halfway, each writer waits for two replacements made after every
        // writer began: lines and replacements overlap however the threads
        // are scheduled.
        if (i == kLines / 2)
          while (replacements < 2) std::this_thread::yield();
        if (i % 2)
          log.logLine("writer", t, "line", i, padding);
        else
          log.logMessage("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         padding);
      }
      --writing;
    });
  while (started < kWriters) std::this_thread::yield();
  for (bool flip = false; writing > 0; flip = !flip, ++replacements)
    log.setLogDestination(flip ? first : second);
  for (auto& thread : threads) thread.join();

  std::multiset<std::string> expected;
  for (int t = 0; t < kWriters; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert(std::string(kDecember4Header) + "writer " + std::to_string(t) + " line " +
                      std::to_string(i) + " " + padding + "\n");
  std::multiset<std::string> seen;
  for (const auto& destination : {first, second})
    for (const std::string& write : destination->writes()) seen.insert(write);
  EXPECT_EQ(seen, expected);
}

// A destination with a lock of its own, taken in every write and when it
// goes away, like a system-log connection or standard error.
class LockingDestination final : public LogDestination {
 public:
  explicit LockingDestination(std::atomic<int>& lines) : lines_(lines) {}
  ~LockingDestination() override { std::lock_guard lock(mutex_); }
  LogWriteResult write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    std::this_thread::yield();
    ++lines_;
    return {bytes.size(), std::nullopt};
  }
  // Work of its owner that takes only the destination's own lock.
  void ownWork() {
    std::lock_guard lock(mutex_);
    std::this_thread::yield();
  }

 private:
  std::mutex mutex_;
  std::atomic<int>& lines_;
};

TEST_F(DiagnosticLogTest, DestinationsWithLocksOfTheirOwnNeverDeadlock) {
  std::atomic<int> lines{0};
  auto shared = std::make_shared<LockingDestination>(lines);
  DiagnosticLog log(shared);
  constexpr int kLines = 3000;
  finishesWithin(60s, "writes and replacements with locking destinations", [&] {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) log.logLine(Error{"e"}, i);
      done = true;
    });
    std::thread replacer([&] {
      // Fresh destinations, each released (and so destroyed) by the next
      // replacement, alternating with one that its owner keeps using.
      for (bool flip = false; !done; flip = !flip)
        log.setLogDestination(flip ? std::shared_ptr<LogDestination>(shared)
                                   : std::make_shared<LockingDestination>(lines));
    });
    std::thread owner([&] {
      while (!done) shared->ownWork();
    });
    writer.join();
    replacer.join();
    owner.join();
  });
  EXPECT_EQ(lines.load(), kLines);
}

TEST(DiagnosticLogProcess, ALongLineIsCutOnStandardErrorToo) {
  char name[] = "/tmp/tavrin-stderr-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  DiagnosticLog log;
  log.logLine(Error{std::string(800000, 'x')});
  standardError().drain();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text(1 << 20, '\0');
  const ssize_t n = ::pread(file, text.data(), text.size(), 0);
  ::close(file);
  ::unlink(name);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ASSERT_EQ(text.size(), 20 + DiagnosticLog::kMaxMessageBytes + 1);
  EXPECT_NE(text.find("xxxx [cut, 800000 bytes in all] xxxx"), std::string::npos);
  EXPECT_TRUE(text.ends_with("xxxx\n"));
}

TEST(DiagnosticLogProcess, TheProcessLogStartsOnStandardError) {
  char name[] = "/tmp/tavrin-stderr-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  DiagnosticLog log;  // as main makes the process's log
  log.logMessage("to standard error");
  log.logLine(Error{"as a line"});
  standardError().drain();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text(4096, '\0');
  const ssize_t n = ::pread(file, text.data(), text.size(), 0);
  ::close(file);
  ::unlink(name);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ASSERT_EQ(text.size(), 2 * 20 + std::string("to standard error\nas a line\n").size()) << text;
  EXPECT_EQ(text.substr(20, 18), "to standard error\n");
  EXPECT_EQ(text.substr(58), "as a line\n");
  for (std::size_t at : {0u, 38u}) {
    const std::string header = text.substr(at, 20);
    EXPECT_EQ(header[4], '/') << header;
    EXPECT_EQ(header[7], '/') << header;
    EXPECT_EQ(header[10], ' ') << header;
    EXPECT_EQ(header[13], ':') << header;
    EXPECT_EQ(header[16], ':') << header;
    EXPECT_EQ(header[19], ' ') << header;
  }
}

}  // namespace
