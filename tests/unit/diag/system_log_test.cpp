// The system-log connection against daemons of our own: local-domain
// datagram and stream sockets bound in a temporary folder, reached through
// an injected search list.

#include "diag/system_log.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "finishes_within.hpp"
#include "text/system_error_text.hpp"

namespace {

using namespace tavrin;
using testing_support::finishesWithin;

using namespace std::chrono_literals;

// 2021-12-04 09:05:07 UTC; the tests run with TZ=UTC.
constexpr std::time_t kDecember4 = 1638608707;

// The invocation path the tests open their connections with; an empty tag
// becomes it.
constexpr const char* kInvokedAs = "/opt/tavrin/bin/exporter";

// The struct starts zeroed, so the path needs no terminator of its own. The path must be shorter
// than sun_path, because the copy does not check the length; the fixture's longest,
// /tmp/tavrin-syslog-XXXXXX/run-syslog, is 36 bytes.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// True when poll reports an event on the descriptor: bytes or a datagram to read, a connection
// waiting on a listener, or a peer that has closed. A limit of 0ms asks without waiting. A timeout
// and a failed poll both give false.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A daemon bound to `path` with a datagram socket: each message one datagram.
class DatagramDaemon {
 public:
  explicit DatagramDaemon(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path_);
    // A constructor cannot use ASSERT_*, which returns from the function, so the failure is
    // recorded with ADD_FAILURE and construction goes on.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "cannot bind a datagram socket at " << path_ << ": " << std::strerror(errno);
  }
  ~DatagramDaemon() { stop(); }
  DatagramDaemon(const DatagramDaemon&) = delete;
  DatagramDaemon& operator=(const DatagramDaemon&) = delete;

  // Closes the socket and removes its file: the daemon is gone.
  void stop() {
    // A second call must do nothing. When a test stops a daemon and assigns a new one to the same
    // pointer, the new one binds the path before the old one is destroyed; without this check the
    // old destructor would unlink the new daemon's socket file.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  // The next datagram, waiting up to `limit` for it.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 5s) {
    // No value means that nothing came in time, which stays distinct from an empty datagram,
    // returned as "".
    if (!readable(fd_, limit)) return std::nullopt;
    return take();
  }
  // Every datagram already queued, without waiting. A datagram sent on a
  // local socket is queued before the sending call returns.
  std::vector<std::string> queued() {
    std::vector<std::string> all;
    while (readable(fd_, 0ms)) all.push_back(take());
    return all;
  }

 private:
  // Call it only when a datagram is known to be waiting, as receive() and queued() do: the socket
  // blocks, so the first recv would otherwise wait without limit. MSG_TRUNC makes that recv give
  // the datagram's full length though no buffer is passed, and MSG_PEEK leaves it queued for the
  // second. A buffer guessed too small would lose the rest, since a datagram is read in one go.
  std::string take() {
    // The size of the next datagram first, then the datagram itself.
    const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

  std::string path_;
  // Is -1 after stop(), which is how a later stop() knows there is nothing left to close or
  // unlink.
  int fd_ = -1;
};

// A daemon listening with a stream socket at `path`.
class StreamDaemon {
 public:
  // Once listen() has succeeded the kernel completes connections by itself and queues them, so a
  // test can open its connection first and call accept() afterwards on the same thread.
  explicit StreamDaemon(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path_);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(errno);
  }
  ~StreamDaemon() {
    // What is left here are the connections no test dropped; drop() takes its descriptor out of
    // the list.
    for (int fd : accepted_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  StreamDaemon(const StreamDaemon&) = delete;
  StreamDaemon& operator=(const StreamDaemon&) = delete;

  // The next connection made to the daemon; -1 when none comes in time.
  int accept(std::chrono::milliseconds limit = 5s) {
    // The listener blocks, so accept4 is reached only once a connection is waiting. The descriptor
    // returned stays owned by this object: a test ends it with drop(), not by closing it itself.
    if (!readable(listener_, limit)) return -1;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  bool connectionWaiting() { return readable(listener_, 0ms); }
  // The daemon's side of connection `fd` goes away.
  void drop(int fd) {
    // Removed from the list as it is closed, or the destructor would close the same number again,
    // by then perhaps belonging to another socket.
    std::erase(accepted_, fd);
    ::close(fd);
  }

  // Reads from `fd` until `size` bytes have come or the peer closed.
  static std::string read(int fd, std::size_t size, std::chrono::milliseconds limit = 5s) {
    // The limit applies to each wait for more bytes, not to the whole read. On a timeout or a
    // close the result is simply shorter than `size`, so callers compare the content or the
    // length.
    std::string out;
    char buffer[4096];
    while (out.size() < size && readable(fd, limit)) {
      // Asks for no more than is still missing, so bytes of a following frame stay in the socket
      // for the next read.
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the peer has closed: readable with nothing to read.
  static bool endOfStream(int fd, std::chrono::milliseconds limit) {
    if (!readable(fd, limit)) return false;
    char byte;
    // A recv of 0 is the end of the stream. If a byte is waiting instead, it is consumed and the
    // answer is false, so a test reads what it expects before asking.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> accepted_;
};

// A clock that moves one minute and one second on at every reading, so that
// each frame shows which reading it was made from.
class SteppingClock {
 public:
  // From 09:05:07, reading 0 gives 09:05:07, reading 1 gives 09:06:08 and reading 2 gives
  // 09:07:09. A timestamp in a received frame therefore tells which send produced it, and the
  // number of readings tells how many frames were built.
  explicit SteppingClock(std::time_t start) : start_(start) {}
  SystemLogClock clock() {
    // The function returned points at this object, which must outlive the connection using it; the
    // tests declare the clock first. fetch_add gives the value before the addition, so the first
    // reading is the start time itself.
    return [this] { return start_ + 61 * readings_.fetch_add(1); };
  }
  int readings() const { return readings_.load(); }
  // The time of reading number `n`, counting from 0.
  std::time_t reading(int n) const { return start_ + 61 * n; }

 private:
  std::time_t start_;
  std::atomic<int> readings_{0};
};

// Uses the same formatter as the connection, so a frame built with it checks which time was used;
// the format itself is pinned by the literal texts in the timestamp and frame tests. The result is
// in local time, which the fixture sets to UTC.
std::string timestampOf(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // Fifteen characters with no terminator, hence the string made from pointer and size below.
  char out[15];
  formatSystemLogTimestamp(local, out);
  return std::string(out, sizeof out);
}

// Builds the frame the daemon should receive. The line feed is added only when the message lacks
// one at its end: "m" and "m\n" give the same frame, and an empty message gives a lone line feed
// after "]: ".
std::string frameOf(int priority, std::time_t when, const std::string& tag,
                    const std::string& message) {
  std::string frame = "<" + std::to_string(priority) + ">" + timestampOf(when) + " " + tag + "[" +
                      std::to_string(::getpid()) + "]: " + message;
  if (message.empty() || message.back() != '\n') frame += '\n';
  return frame;
}

// The inodes of this process's open sockets, to see a socket replaced.
std::set<ino_t> openSockets() {
  std::set<ino_t> inodes;
  // Each entry is a link that stat follows to the open file itself. Inodes are compared rather
  // than descriptor numbers, because a socket opened just after another was closed commonly gets
  // the same number. The iterator's own descriptor is a directory and is filtered out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
      inodes.insert(info.st_ino);
  }
  return inodes;
}

// Gives each test a folder of its own for its sockets, so the searches it makes with these paths
// stay away from the machine's real system log.
class SystemLogTest : public ::testing::Test {
 protected:
  // The time zone must be set before a frame is made, since expected timestamps are written out in
  // UTC; tzset makes the C library take up the new value.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A writable array, because mkdtemp replaces the X characters in place; the result is the
    // folder's name.
    char pattern[] = "/tmp/tavrin-syslog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs after the test body's daemons are destroyed, and also removes socket files that a test
  // bound by hand and left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // The six attempts of the real search, with our folder's three paths.
  std::vector<SocketAttempt> sixAttempts() const {
    // The type is the outer loop, so attempts 1 to 3 are datagram and 4 to 6 are stream. A stream
    // daemon at dev-log is thus found by attempt 4, after three failures.
    std::vector<SocketAttempt> attempts;
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
      for (const char* name : {"dev-log", "run-syslog", "run-log"})
        attempts.push_back({type, path(name)});
    return attempts;
  }

  std::string dir_;
};

// The other tests inject their own list, so this is the one that holds the built-in paths and
// their order in place.
TEST(SystemLogSearch, TheDefaultSearchIsDatagramThenStreamOverThreePaths) {
  const std::vector<std::pair<int, std::string>> expected = {
      {SOCK_DGRAM, "/dev/log"},  {SOCK_DGRAM, "/var/run/syslog"},  {SOCK_DGRAM, "/var/run/log"},
      {SOCK_STREAM, "/dev/log"}, {SOCK_STREAM, "/var/run/syslog"}, {SOCK_STREAM, "/var/run/log"}};
  const auto& search = defaultSocketSearch();
  // Must stop the test on a mismatch, because the loop below indexes both lists up to the expected
  // size.
  ASSERT_EQ(search.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(search[i].type, expected[i].first) << "attempt " << i + 1;
    EXPECT_EQ(search[i].path, expected[i].second) << "attempt " << i + 1;
  }
}

// Trailing and doubled slashes are ignored, a path of slashes alone gives "/", and an empty path
// gives ".". Spaces, brackets and colons in the name come through unchanged.
TEST(SystemLogTag, TheLastElementOfTheInvocationPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/local/bin/exporter", "exporter"},
      {"./exporter", "exporter"},
      {"exporter/", "exporter"},
      {"exporter", "exporter"},
      {"/opt//bin//exporter//", "exporter"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
      {"/usr/local/bin/my exporter [1]:", "my exporter [1]:"},
  };
  for (const auto& [path, tag] : cases) EXPECT_EQ(tagFromInvocationPath(path), tag) << path;
}

// The day takes two places, padded with a space and not a zero: "Dec  4" against "Dec 14". Months
// count from 0 in std::tm, so 11 is December. All twelve appear in the table, with the hours in
// 24-hour form.
TEST(SystemLogTimestamp, EnglishMonthsAndTheDayRightAligned) {
  struct Case {
    int month, day, hour, minute, second;
    const char* text;
  };
  const Case cases[] = {
      {11, 4, 9, 5, 7, "Dec  4 09:05:07"},     {11, 14, 9, 5, 7, "Dec 14 09:05:07"},
      {0, 1, 0, 0, 0, "Jan  1 00:00:00"},      {1, 28, 23, 59, 59, "Feb 28 23:59:59"},
      {2, 9, 12, 0, 0, "Mar  9 12:00:00"},     {3, 10, 1, 2, 3, "Apr 10 01:02:03"},
      {4, 31, 10, 10, 10, "May 31 10:10:10"},  {5, 30, 0, 0, 1, "Jun 30 00:00:01"},
      {6, 4, 4, 4, 4, "Jul  4 04:04:04"},      {7, 15, 15, 15, 15, "Aug 15 15:15:15"},
      {8, 20, 20, 20, 20, "Sep 20 20:20:20"},  {9, 31, 13, 37, 0, "Oct 31 13:37:00"},
      {10, 11, 11, 11, 11, "Nov 11 11:11:11"},
  };
  for (const Case& c : cases) {
    std::tm local{};
    local.tm_mon = c.month;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // 3 for the month, 1 space, 2 for the day, 1 space and 8 for the time make 15, with no
    // terminator.
    char out[15];
    formatSystemLogTimestamp(local, out);
    EXPECT_EQ(std::string(out, sizeof out), c.text);
  }
}

TEST_F(SystemLogTest, FramesHoldPriorityTimestampTagPidAndOneFinalLineFeed) {
  DatagramDaemon daemon(path("dev-log"));
  // Each pair is the message and what must follow "]: " in the frame. Only a missing final line
  // feed is added: inner ones stay, and a message already ending in two keeps both.
  const std::pair<std::string, std::string> cases[] = {
      {"2021/12/04 09:05:07 status 401\n", "2021/12/04 09:05:07 status 401\n"},
      {"no line feed", "no line feed\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"ends with two\n\n", "ends with two\n\n"},
  };
  auto opened =
      openSystemLog(190, "exporter", kInvokedAs, sixAttempts(), [] { return kDecember4; });
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_FALSE(opened.has_error());
  for (const auto& [message, ending] : cases) {
    const LogWriteResult result = opened.value()->write(message);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.count, message.size()) << "the count is of the bytes given, not the frame";
    const std::string expected =
        "<190>Dec  4 09:05:07 exporter[" + std::to_string(::getpid()) + "]: " + ending;
    // receive() gives no value on a timeout, which differs from any string, so a lost message
    // fails here instead of stopping the test.
    EXPECT_EQ(daemon.receive(), expected);
  }
  // Each write made one datagram: none was split and nothing extra was sent.
  EXPECT_TRUE(daemon.queued().empty());
}

TEST_F(SystemLogTest, OnDay14TheDayTakesBothCharacters) {
  DatagramDaemon daemon(path("dev-log"));
  // Ten times 86,400 seconds is ten days, which in UTC leaves the time of day as it was: Dec 4
  // becomes Dec 14 at 09:05:07.
  auto opened = openSystemLog(190, "exporter", kInvokedAs, sixAttempts(),
                              [] { return kDecember4 + 10 * 86400; });
  ASSERT_TRUE(opened);
  opened.value()->write("x\n");
  EXPECT_EQ(daemon.receive(),
            "<190>Dec 14 09:05:07 exporter[" + std::to_string(::getpid()) + "]: x\n");
}

TEST_F(SystemLogTest, TheTagIsWrittenUnchangedUpTo255BytesAndAnEmptyTagIsTheInvocationPath) {
  DatagramDaemon daemon(path("dev-log"));
  const std::string t255(255, 't');
  // Each pair is the tag given and the tag shown. An empty tag becomes the whole invocation path,
  // not its last element. In the last two cases a cut at exactly 255 would split a character: 254
  // bytes and a two-byte one make 256, so 254 remain; 253 and a four-byte one make 257, so 253
  // remain.
  const std::pair<std::string, std::string> cases[] = {
      {"my tag [x]: y", "my tag [x]: y"},
      {"", "/opt/tavrin/bin/exporter"},
      {t255, t255},
      // Longer: cut to 255 bytes, never inside a UTF-8 sequence.
      {t255 + "u", t255},
      {std::string(100000, 't'), t255},
      {std::string(254, 't') + "\xc3\xa9", std::string(254, 't')},
      {std::string(253, 't') + "\xf0\x9f\x98\x80", std::string(253, 't')},
  };
  for (const auto& [tag, shown] : cases) {
    auto opened = openSystemLog(190, tag, kInvokedAs, sixAttempts(), [] { return kDecember4; });
    ASSERT_TRUE(opened);
    opened.value()->write("m\n");
    EXPECT_EQ(daemon.receive(), frameOf(190, kDecember4, shown, "m\n"));
  }
}

// Two limits meet here: the log cuts the message to its longest line, and the connection cuts the
// tag. Together with priority, timestamp and process id they must still stay within one frame.
TEST_F(SystemLogTest, TheLongestLineFitsOneFrameOf8096BytesWhateverTheTag) {
  DatagramDaemon daemon(path("dev-log"));
  // A message of 20,000 bytes, cut by the log: its end is in the frame.
  const std::string message = "Get \"" + std::string(20000, 'a') + "\": status 414";
  const std::size_t pidDigits = std::to_string(::getpid()).size();
  for (const std::size_t tagSize : {1u, 15u, 255u, 256u, 10000u}) {
    auto opened = openSystemLog(190, std::string(tagSize, 't'), kInvokedAs, sixAttempts());
    ASSERT_TRUE(opened);
    DiagnosticLog log(opened.value());
    log.logLine(Error{message});
    const std::optional<std::string> frame = daemon.receive();
    ASSERT_TRUE(frame) << "tag of " << tagSize << " bytes";
    EXPECT_LE(frame->size(), kMaxFrameBytes) << "tag of " << tagSize << " bytes";
    // With the longest tag, and a process id of the most digits, the frame
    // fills the 8,096 bytes.
    if (tagSize >= kMaxTagBytes) {
      // Seven digits is the longest process id allowed for. With a five-digit one the frame is 7 -
      // 5 = 2 bytes short of the limit, 8,094 of 8,096.
      EXPECT_EQ(frame->size(), kMaxFrameBytes - (7 - pidDigits)) << tagSize;
    }
    // The cut takes from the long run of letters and keeps the end, so the status at the end of
    // the line still reaches the daemon.
    EXPECT_TRUE(frame->ends_with("aaaa\": status 414\n")) << tagSize;
  }
}

// A working daemon is listening throughout, so a refusal can come only from the priority.
TEST_F(SystemLogTest, PrioritiesOutsideZeroTo191AreRefusedBeforeAnySearch) {
  DatagramDaemon daemon(path("dev-log"));
  // The third value is the smallest int, written as a subtraction because 2147483648 does not fit
  // an int literal. -1 and 192 lie just outside the range.
  for (int priority : {-1, 192, -2147483647 - 1, 1000}) {
    auto opened = openSystemLog(priority, "t", kInvokedAs, sixAttempts());
    EXPECT_FALSE(opened) << priority;
    ASSERT_TRUE(opened.has_error()) << priority;
    EXPECT_EQ(opened.error().text, "invalid priority");
  }
  // With no socket anywhere the refusal still names the priority.
  auto nowhere = openSystemLog(192, "t", kInvokedAs, {{SOCK_DGRAM, path("nothing")}});
  ASSERT_TRUE(nowhere.has_error());
  EXPECT_EQ(nowhere.error().text, "invalid priority");

  // Both ends of the range are accepted and appear in the frame as plain numbers, 0 included.
  for (int priority : {0, 191}) {
    auto opened =
        openSystemLog(priority, "t", kInvokedAs, sixAttempts(), [] { return kDecember4; });
    ASSERT_TRUE(opened) << priority;
    opened.value()->write("m");
    EXPECT_EQ(daemon.receive(), frameOf(priority, kDecember4, "t", "m"));
  }
}

TEST_F(SystemLogTest, NoDaemonSocketAnywhereFailsWithTheDeliveryError) {
  // Nothing at all at the three paths.
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts());
  EXPECT_FALSE(opened);
  ASSERT_TRUE(opened.has_error());
  EXPECT_EQ(opened.error().text, "Unix syslog delivery error");

  // Paths that exist with nobody listening there count as no daemon: a
  // datagram socket file left by a closed socket, a stream socket bound but
  // not listening, a plain file.
  const int closed = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  // bind creates the file and closing the socket does not remove it, so the path stays behind with
  // no socket to answer.
  const sockaddr_un closedAddress = addressOf(path("dev-log"));
  ASSERT_EQ(::bind(closed, reinterpret_cast<const sockaddr*>(&closedAddress), sizeof closedAddress),
            0);
  ::close(closed);
  // Kept open until the second search is over, so that what refuses the connection is the missing
  // listen() and not a closed socket.
  const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un boundAddress = addressOf(path("run-syslog"));
  ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&boundAddress), sizeof boundAddress),
            0);
  {
    std::FILE* plain = std::fopen(path("run-log").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
  }
  // The search must get past these three kinds of leftover, each refused in its own way, and still
  // end with the one general error.
  opened = openSystemLog(190, "t", kInvokedAs, sixAttempts());
  EXPECT_FALSE(opened);
  ASSERT_TRUE(opened.has_error());
  EXPECT_EQ(opened.error().text, "Unix syslog delivery error");

  ::close(bound);

  // An empty search list fails the same way.
  opened = openSystemLog(190, "t", kInvokedAs, {});
  ASSERT_TRUE(opened.has_error());
  EXPECT_EQ(opened.error().text, "Unix syslog delivery error");
}

TEST_F(SystemLogTest, ADaemonOnlyOnAStreamSocketIsReachedByTheFourthAttempt) {
  StreamDaemon daemon(path("dev-log"));
  auto opened =
      openSystemLog(190, "exporter", kInvokedAs, sixAttempts(), [] { return kDecember4; });
  ASSERT_TRUE(opened) << opened.error().text;
  // The connection was completed while opening and has been waiting in the listener's queue since.
  const int peer = daemon.accept();
  ASSERT_GE(peer, 0);
  EXPECT_FALSE(daemon.connectionWaiting()) << "one connection only";

  // Messages follow one another with nothing between them.
  const std::string first = frameOf(190, kDecember4, "exporter", "first\n");
  // "second" has no line feed, so its frame gains one, while both writes report 6, the size of the
  // message given. Reading exactly the sum of both frames shows them back to back.
  const std::string second = frameOf(190, kDecember4, "exporter", "second");
  EXPECT_EQ(opened.value()->write("first\n").count, 6u);
  EXPECT_EQ(opened.value()->write("second").count, 6u);
  EXPECT_EQ(StreamDaemon::read(peer, first.size() + second.size()), first + second);
}

// The datagram socket is at the last path and the stream socket at the first, so attempt 3 has to
// win over attempt 4. The stream listener must not even see a connection.
TEST_F(SystemLogTest, DatagramAttemptsComeBeforeStreamAttempts) {
  StreamDaemon stream(path("dev-log"));
  DatagramDaemon datagram(path("run-log"));
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), [] { return kDecember4; });
  ASSERT_TRUE(opened);
  opened.value()->write("m");
  EXPECT_EQ(datagram.receive(), frameOf(190, kDecember4, "t", "m"));
  EXPECT_FALSE(stream.connectionWaiting());
}

TEST_F(SystemLogTest, ARestartedDaemonGetsTheMessageOnceByTheSecondSendWithAFreshTimestamp) {
  auto daemon = std::make_unique<DatagramDaemon>(path("dev-log"));
  SteppingClock clock(kDecember4);
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), clock.clock());
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened.value()->write("before").count, 6u);
  EXPECT_EQ(daemon->receive(), frameOf(190, clock.reading(0), "t", "before"));

  // The daemon restarts: its socket is replaced by a new one at the same path.
  daemon->stop();
  // The new daemon binds before the old object is destroyed; the old one was stopped already, so
  // its destructor leaves the new socket file in place.
  daemon = std::make_unique<DatagramDaemon>(path("dev-log"));
  const LogWriteResult result = opened.value()->write("after\n");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.count, 6u);
  // Reading 0 framed "before", reading 1 the send that failed on the old socket, and reading 2 the
  // send after the reopen. The message is framed anew for the second send, so the daemon sees the
  // later time.
  EXPECT_EQ(clock.readings(), 3) << "one frame for the failed send, one for the second";
  EXPECT_EQ(daemon->queued(),
            std::vector<std::string>{frameOf(190, clock.reading(2), "t", "after\n")});

  // The new socket is kept: the next message needs a single send.
  opened.value()->write("next");
  EXPECT_EQ(clock.readings(), 4);
  EXPECT_EQ(daemon->queued(),
            std::vector<std::string>{frameOf(190, clock.reading(3), "t", "next")});
}

// The listener stays up and only the accepted connection goes, so the first send fails and the
// search finds the same path again.
TEST_F(SystemLogTest, AStreamClosedByTheDaemonIsReopenedAndTheMessageSentOnce) {
  StreamDaemon daemon(path("dev-log"));
  SteppingClock clock(kDecember4);
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), clock.clock());
  ASSERT_TRUE(opened);
  const int first = daemon.accept();
  ASSERT_GE(first, 0);
  daemon.drop(first);

  const LogWriteResult result = opened.value()->write("m\n");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.count, 2u);
  // No wait is needed: if the write succeeded, its new connection is already in the listener's
  // queue.
  const int second = daemon.accept(0ms);
  ASSERT_GE(second, 0) << "the reopen made a new connection";
  EXPECT_FALSE(daemon.connectionWaiting());
  // Reading 0 went to the send on the closed connection; the frame delivered carries reading 1.
  const std::string expected = frameOf(190, clock.reading(1), "t", "m\n");
  EXPECT_EQ(StreamDaemon::read(second, expected.size()), expected);
  EXPECT_EQ(clock.readings(), 2);
}

TEST_F(SystemLogTest, AFailedReopenLeavesNoSocketAndTheNextMessageGoesStraightToAReopen) {
  auto daemon = std::make_unique<DatagramDaemon>(path("dev-log"));
  SteppingClock clock(kDecember4);
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), clock.clock());
  ASSERT_TRUE(opened);

  daemon->stop();
  // Taken after the daemon has closed its own socket, so that the difference of one below can only
  // be the connection's.
  const std::set<ino_t> before = openSockets();
  LogWriteResult lost = opened.value()->write("lost");
  EXPECT_EQ(lost.count, 0u);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->text, "Unix syslog delivery error");
  // The message is framed just before a send. The search failed, so there was no second send and
  // no second reading.
  EXPECT_EQ(clock.readings(), 1) << "framed for the first send only";
  EXPECT_EQ(before.size() - openSockets().size(), 1u) << "the old socket is closed";

  // Still without a daemon: no first send, only the search.
  lost = opened.value()->write("lost again");
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->text, "Unix syslog delivery error");
  // Unchanged, which shows that the connection had no socket left to try and went straight to the
  // search.
  EXPECT_EQ(clock.readings(), 1);

  daemon = std::make_unique<DatagramDaemon>(path("dev-log"));
  const LogWriteResult delivered = opened.value()->write("back");
  EXPECT_FALSE(delivered.error);
  EXPECT_EQ(delivered.count, 4u);
  EXPECT_EQ(clock.readings(), 2) << "one frame, for the send after the reopen";
  EXPECT_EQ(daemon->queued(),
            std::vector<std::string>{frameOf(190, clock.reading(1), "t", "back")});
}

// Unlike a lost daemon, the reopen here succeeds and the second send fails for the same reason as
// the first, so the error returned is that of the send and not the general delivery error.
TEST_F(SystemLogTest, AMessageTooLargeForADatagramCostsOneReopenAndOneSecondSendThenIsLost) {
  DatagramDaemon daemon(path("dev-log"));
  SteppingClock clock(kDecember4);
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), clock.clock());
  ASSERT_TRUE(opened);

  // 4 << 20 is 4,194,304 bytes, refused whole by the socket with EMSGSIZE.
  const std::string huge(4 << 20, 'x');
  const std::set<ino_t> before = openSockets();
  const LogWriteResult result = opened.value()->write(huge);
  const std::set<ino_t> after = openSockets();
  EXPECT_EQ(result.count, 0u);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text, systemErrorText(EMSGSIZE));
  EXPECT_EQ(clock.readings(), 2) << "exactly two sends";
  // As many sockets as before but not the same inodes: one was closed and one opened, so the
  // reopen leaks nothing.
  EXPECT_EQ(before.size(), after.size());
  EXPECT_NE(before, after) << "the socket was replaced by a reopen";
  EXPECT_TRUE(daemon.queued().empty());

  // The connection keeps its new socket and carries the next message.
  EXPECT_EQ(opened.value()->write("small").count, 5u);
  EXPECT_EQ(daemon.queued(),
            std::vector<std::string>{frameOf(190, clock.reading(2), "t", "small")});
}

// Frames from a stream, each checked to be a whole frame of `tag`.
std::vector<std::string> framesOf(const std::string& stream, const std::string& tag) {
  // Cuts at line feeds, so it suits only messages without one inside. Bytes of one frame landing
  // in another would shift the start or the tag, and so fail a check below.
  std::vector<std::string> frames;
  const std::string start = "<190>";
  const std::string marker = " " + tag + "[" + std::to_string(::getpid()) + "]: ";
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t end = stream.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a frame cut short at byte " << at;
      break;
    }
    std::string frame = stream.substr(at, end + 1 - at);
    EXPECT_EQ(frame.rfind(start, 0), 0u) << "not the start of a frame at byte " << at;
    // The marker starts with the space after the timestamp: 5 bytes of "<190>" and 15 of time put
    // it at position 20.
    EXPECT_EQ(frame.find(marker), start.size() + 15) << "not a whole frame at byte " << at;
    frames.push_back(std::move(frame));
    at = end + 1;
  }
  return frames;
}

// A full queue is not a broken connection: the message is dropped with wouldBlock set, and the
// socket is kept. A reopen would not help, as the same daemon would still not be reading.
TEST_F(SystemLogTest, ADatagramDaemonThatDoesNotReadCostsNoWaitAndNoReopen) {
  DatagramDaemon daemon(path("dev-log"));  // never reads until told below
  SteppingClock clock(kDecember4);
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), clock.clock());
  ASSERT_TRUE(opened);
  const std::set<ino_t> before = openSockets();

  constexpr int kMessages = 60;
  std::vector<LogWriteResult> results;
  // A send that waited for room would hang here for good, since the daemon reads only later on
  // this same thread; the limit turns that into a failure with a message.
  finishesWithin(20s, "writes to a daemon that does not read", [&] {
    for (int i = 0; i < kMessages; ++i)
      results.push_back(opened.value()->write("message " + std::to_string(i) + "\n"));
  });
  // The first ones fill the daemon's queue; the rest are refused at once.
  int taken = 0;
  while (taken < kMessages && !results[taken].error) ++taken;
  ASSERT_GT(taken, 0);
  // If this fails, the queue held all the messages and the refusals below were not exercised.
  ASSERT_LT(taken, kMessages) << "the queue never filled";
  for (int i = taken; i < kMessages; ++i) {
    EXPECT_TRUE(results[i].wouldBlock) << i;
    EXPECT_EQ(results[i].count, 0u) << i;
    ASSERT_TRUE(results[i].error) << i;
    EXPECT_EQ(results[i].error->text, systemErrorText(EAGAIN)) << i;
  }
  // A refused message is framed once as well, so message number i has reading i, whether or not it
  // was taken.
  EXPECT_EQ(clock.readings(), kMessages) << "one send each, no second send";
  EXPECT_EQ(openSockets(), before) << "no reopen";

  // Once the daemon reads, it has the ones taken, and the next goes through.
  const std::vector<std::string> queued = daemon.queued();
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(taken));
  // With 11 messages taken, for example, the last is "message 10" with reading 10.
  EXPECT_EQ(queued.back(), frameOf(190, clock.reading(taken - 1), "t",
                                   "message " + std::to_string(taken - 1) + "\n"));
  const LogWriteResult next = opened.value()->write("next");
  EXPECT_FALSE(next.error);
  // The 60 messages used readings 0 to 59, so this frame carries reading 60.
  EXPECT_EQ(daemon.queued(),
            std::vector<std::string>{frameOf(190, clock.reading(kMessages), "t", "next")});
}

TEST_F(SystemLogTest, AStreamDaemonThatDoesNotReadGetsWholeFramesOnly) {
  StreamDaemon daemon(path("dev-log"));
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), [] { return kDecember4; });
  ASSERT_TRUE(opened);
  const int peer = daemon.accept();
  ASSERT_GE(peer, 0);

  // Frames of 3,000 bytes until the socket takes no more: each one whole or
  // refused whole.
  std::vector<std::string> sent;
  // Runs until the first refusal, which must be wouldBlock. Only the frames of writes that
  // succeeded are recorded, so the comparison below also shows that nothing of the refused one was
  // sent.
  finishesWithin(20s, "writes to a stream daemon that does not read", [&] {
    for (int i = 0; i < 10000; ++i) {
      const std::string message = std::to_string(i) + ":" + std::string(3000, 'f');
      const LogWriteResult result = opened.value()->write(message);
      if (result.error) {
        EXPECT_TRUE(result.wouldBlock) << result.error->text;
        break;
      }
      sent.push_back(frameOf(190, kDecember4, "t", message));
    }
  });
  ASSERT_FALSE(sent.empty());
  std::size_t total = 0;
  for (const auto& frame : sent) total += frame.size();
  EXPECT_EQ(framesOf(StreamDaemon::read(peer, total), "t"), sent);
  EXPECT_FALSE(readable(peer, 0ms)) << "nothing beyond the frames taken";

  // A frame larger than the socket can take at once is taken in part; it is
  // finished before anything else goes, and what comes meanwhile is dropped.
  const std::string big(600000, 'B');
  const LogWriteResult begun = opened.value()->write(big);
  EXPECT_FALSE(begun.error);
  // The full count is reported although part of the frame is still held by the connection: once
  // begun, the message counts as taken.
  EXPECT_EQ(begun.count, big.size());
  // The held rest has to go first, and the daemon has read nothing, so this message cannot be sent
  // and is not kept for later.
  const LogWriteResult meanwhile = opened.value()->write("dropped");
  EXPECT_TRUE(meanwhile.wouldBlock);
  const std::string bigFrame = frameOf(190, kDecember4, "t", big);
  std::string received;
  // The daemon reads what it has; each write in between sends more of the rest.
  finishesWithin(20s, "the large frame finished", [&] {
    // The result of the write is ignored on purpose: it serves to push out more of the held rest,
    // and may be refused or go through. The read asks only for what the large frame still lacks,
    // so a "finishing" frame right behind it stays in the socket for the check further down.
    while (received.size() < bigFrame.size()) {
      received += StreamDaemon::read(peer, bigFrame.size() - received.size(), 100ms);
      opened.value()->write("finishing");
    }
  });
  ASSERT_EQ(received.size(), bigFrame.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 600,000 bytes.
  EXPECT_TRUE(received == bigFrame) << "the large frame came whole and alone";
  // Frames that went after it are whole ones.
  const LogWriteResult after = opened.value()->write("after");
  EXPECT_FALSE(after.error);
  std::string rest;
  // Collects what follows until nothing has come for 200 ms: perhaps some "finishing" frames, then
  // "after" as the last. An empty read would mean that the peer has closed, and ends the loop.
  while (readable(peer, 200ms)) {
    const std::string more = StreamDaemon::read(peer, 65536, 0ms);
    if (more.empty()) break;
    rest += more;
  }
  const std::vector<std::string> frames = framesOf(rest, "t");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), frameOf(190, kDecember4, "t", "after"));
  for (const auto& frame : frames) EXPECT_NE(frame, frameOf(190, kDecember4, "t", "dropped"));
}

TEST_F(SystemLogTest, AStreamDaemonThatAcceptsNoMoreConnectionsCostsNoWait) {
  // A daemon that listens but never accepts, its queue of connections full.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path("dev-log"));
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that the connect meeting the full queue fails at once and ends the loop
    // instead of waiting itself.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    // Kept open until the end so that the queue stays full while the connection under test tries.
    waiting.push_back(fd);
  }
  ASSERT_LT(waiting.size(), 64u) << "the daemon's queue never filled";

  finishesWithin(20s, "opening a connection to a daemon that accepts none", [&] {
    // A single stream attempt, so that the result depends on this listener alone. A full queue
    // counts as no daemon, and the search ends with the usual error.
    auto opened = openSystemLog(190, "t", kInvokedAs, {{SOCK_STREAM, path("dev-log")}});
    ASSERT_TRUE(opened.has_error());
    EXPECT_EQ(opened.error().text, "Unix syslog delivery error");
  });
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

TEST_F(SystemLogTest, TheSocketClosesWhenTheScrapeAndTheLogHaveBothLetGo) {
  StreamDaemon daemon(path("dev-log"));
  auto opened =
      openSystemLog(190, "exporter", kInvokedAs, sixAttempts(), [] { return kDecember4; });
  ASSERT_TRUE(opened);
  const int peer = daemon.accept();
  ASSERT_GE(peer, 0);

  // The log shares ownership of the connection with `opened`. Its clock is fixed too, so both
  // times in the frame are known: the system log's in front of the tag and the log's own in front
  // of the message.
  DiagnosticLog log(opened.value(), [] { return kDecember4; });
  log.logLine(Error{"status 401"});
  const std::string line = frameOf(190, kDecember4, "exporter", "2021/12/04 09:05:07 status 401\n");
  EXPECT_EQ(StreamDaemon::read(peer, line.size()), line);

  opened.value().reset();  // the scrape ends; the log still holds it
  // The line sent before has been read completely, so there is neither a byte nor an end to find
  // here.
  EXPECT_FALSE(StreamDaemon::endOfStream(peer, 0ms));
  log.logMessage("still here");
  const std::string more = frameOf(190, kDecember4, "exporter", "2021/12/04 09:05:07 still here");
  EXPECT_EQ(StreamDaemon::read(peer, more.size()), more);

  // Replacing the destination lets go of the last owner, which closes the socket. endOfStream()
  // would give false if a byte had been sent on the way out.
  log.setLogDestination(std::make_shared<StandardErrorDestination>());
  EXPECT_TRUE(StreamDaemon::endOfStream(peer, 5s)) << "closed, with nothing sent on closing";
}

TEST_F(SystemLogTest, ConcurrentWritersNeverInterleaveFramesOnAStream) {
  StreamDaemon daemon(path("dev-log"));
  auto opened = openSystemLog(190, "t", kInvokedAs, sixAttempts(), [] { return kDecember4; });
  ASSERT_TRUE(opened);
  const int peer = daemon.accept();
  ASSERT_GE(peer, 0);

  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  const std::string body(3000, 'b');  // some dozens of frames fill the socket buffer
  std::vector<std::string> expected;
  // Frame i of thread t stands at t * kMessages + i, so thread 2's message 5 is at 405. The
  // writers look their frames up by that index.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kMessages; ++i)
      expected.push_back(
          frameOf(190, kDecember4, "t", std::to_string(t) + ":" + std::to_string(i) + body));

  // Frames that meet a full socket are dropped: the daemon gets exactly the
  // frames whose writes succeeded, each whole.
  std::mutex takenMutex;
  // Sorted, because the order in which the threads record their successes need not be the order in
  // which the frames went out.
  std::multiset<std::string> taken;
  std::atomic<bool> writing{true};
  std::string received;
  // Reads on after the writers have finished, until the socket has been quiet for 200 ms. It alone
  // touches `received` until it is joined.
  std::thread reader([&] {
    while (writing || readable(peer, 200ms)) received += StreamDaemon::read(peer, 65536, 10ms);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string message = std::to_string(t) + ":" + std::to_string(i) + body;
        if (!opened.value()->write(message).error) {
          // Held only for the insertion, after the write has returned, so that the lock does not
          // keep the writers from meeting inside the connection.
          std::lock_guard lock(takenMutex);
          taken.insert(expected[t * kMessages + i]);
        }
      }
    });
  for (auto& w : writers) w.join();
  // Cleared only after the writers are joined, so the reader cannot leave while frames are still
  // being written.
  writing = false;
  reader.join();

  ASSERT_FALSE(taken.empty());
  const std::vector<std::string> frames = framesOf(received, "t");
  EXPECT_EQ(std::multiset<std::string>(frames.begin(), frames.end()), taken);
}

// Nothing is checked about the lines themselves: the test passes by finishing, and a deadlock ends
// the program through the time limit.
TEST_F(SystemLogTest, LogLinesDirectWritesAndReplacementsTogetherNeverDeadlock) {
  DatagramDaemon daemon(path("dev-log"));
  auto one = openSystemLog(190, "one", kInvokedAs, sixAttempts());
  auto two = openSystemLog(190, "two", kInvokedAs, sixAttempts());
  ASSERT_TRUE(one && two);
  DiagnosticLog log(one.value());

  // The daemon's queue is short and its reader slow: some lines are
  // dropped, and the threads really meet at the connections' locks.
  std::atomic<bool> stopReading{false};
  std::thread reader([&] {
    while (!stopReading) daemon.receive(10ms);
  });
  finishesWithin(60s, "lines, direct writes and replacements", [&] {
    // The logger's 1,000 lines set the length of the run; the other two threads go on until it is
    // done, so that they overlap it throughout.
    std::atomic<bool> done{false};
    std::thread logger([&] {
      for (int i = 0; i < 1000; ++i) log.logMessage("line");
      done = true;
    });
    std::thread replacer([&] {
      for (bool flip = false; !done; flip = !flip)
        log.setLogDestination(flip ? one.value() : two.value());
    });
    // Writes to the second connection without going through the log, which may be writing to it at
    // the same moment whenever the replacer has made it the destination.
    std::thread direct([&] {
      while (!done) two.value()->write("direct");
    });
    logger.join();
    replacer.join();
    direct.join();
  });
  // Only after the work is finished: until then the reader keeps making room in the daemon's
  // queue.
  stopReading = true;
  reader.join();
}

}  // namespace
