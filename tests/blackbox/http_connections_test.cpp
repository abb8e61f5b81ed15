// Connections to the exporter over time: pipelining, persistence, the head
// limit, unread request bodies, the diagnostic lines the service writes,
// accepting again after running out of file descriptors, and the limit of
// open files the exporter gives itself.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "exporter_texts.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin::testing_support::descriptorsOf;
using tavrin::testing_support::eventually;
using tavrin::testing_support::Exporter;
using tavrin::testing_support::fitsShape;
using tavrin::testing_support::freePort;
using tavrin::testing_support::kExporterBinary;
using tavrin::testing_support::kGreeting;
using tavrin::testing_support::parseAnswer;
using tavrin::testing_support::RawConnection;

constexpr std::size_t kHeadLimit = 1048576 + 4096;
constexpr const char* kLogHeaderShape = "9999/99/99 99:99:99 ";

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A request head of exactly `size` bytes, padded with header fields.
std::string headOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  const std::string field = "X-Pad: ";
  while (head.size() + 2 < size) {
    const std::size_t room = size - 2 - head.size();
    if (room < field.size() + 3) {
      head.append(room - 2, 'p');  // lengthen the last field's value
      head += "\r\n";
      break;
    }
    const std::size_t value = std::min<std::size_t>(4000, room - field.size() - 2);
    head += field + std::string(value, 'v') + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Reads exactly `size` bytes, then what the next read gives: 0 when the
// exporter closed its sending side in order, -1 when the connection was
// reset, -2 when nothing came for 10 s.
std::pair<std::string, ssize_t> readThenEnd(int fd, std::size_t size) {
  std::string got;
  char buffer[4096];
  while (got.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return {got, -2};
  return {got, ::recv(fd, buffer, sizeof buffer, 0)};
}

const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

class HttpConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    exporter_ = std::make_unique<Exporter>(
        std::vector<std::string>{"-listen-port", "127.0.0.1:" + std::to_string(port_), "-url",
                                 "http://127.0.0.1:1"},
        port_);
  }
  void expectStillServing() {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(get("/")));
    EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
    EXPECT_TRUE(exporter_->running());
  }

  int port_ = 0;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(HttpConnections, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/") + "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + get("//metrics") +
                     get("/metrics") +
                     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + get("/last")));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
  const auto head = parseAnswer(c.readAnswer(true), true);
  EXPECT_EQ(head.header("Content-Length"), "92");
  EXPECT_EQ(parseAnswer(c.readAnswer()).statusLine, "HTTP/1.1 301 Moved Permanently");
  const auto scrape = parseAnswer(c.readAnswer());  // no broker: no body
  EXPECT_EQ(scrape.header("Content-Length"), "0");
  EXPECT_FALSE(scrape.hasHeader("Connection"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
  EXPECT_FALSE(c.closedByPeer(100ms));
}

TEST_F(HttpConnections, Http10PersistsOnlyWhenAskedTo) {
  RawConnection keep(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keep.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto answer = parseAnswer(keep.readAnswer());
    EXPECT_EQ(answer.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.header("Connection"), "keep-alive");
    EXPECT_EQ(answer.body, kGreeting);
  }
  RawConnection once(port_);
  ASSERT_TRUE(once.send("GET / HTTP/1.0\r\n\r\n" + get("/never")));
  const std::string all = once.readAll();
  EXPECT_EQ(parseAnswer(all).body, kGreeting);  // one answer, then the end
}

TEST_F(HttpConnections, HeadLimit) {
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(headOfSize(kHeadLimit)));
    const auto answer = parseAnswer(c.readAnswer());
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, kGreeting);
  }
  // The last: a head that has not ended, one byte past the limit, whose
  // client then waits. The answer does not wait for the head's end.
  const std::string unfinished = headOfSize(kHeadLimit + 3).substr(0, kHeadLimit + 1);
  for (const std::string& head :
       {headOfSize(kHeadLimit + 1), headOfSize(kHeadLimit + 300000), unfinished}) {
    SCOPED_TRACE(std::to_string(head.size()) + " bytes");
    RawConnection c(port_);
    // Sent from a thread of its own: the exporter stops reading part way.
    std::thread sender([&c, &head] { c.send(head); });
    // The rest of a head past the limit stays unread: the exporter ends its
    // sending side first, so the answer arrives whole before any reset.
    const auto [answer, end] = readThenEnd(c.fd(), kTooLarge.size());
    EXPECT_EQ(answer, kTooLarge);
    EXPECT_EQ(end, 0);
    sender.join();
  }
  expectStillServing();
}

TEST_F(HttpConnections, LongHeaderFieldsWithinTheHeadLimitAreServed) {
  // No limit per field: one name or value may take the whole head.
  const struct {
    std::size_t name, value;
  } cases[] = {
      {6, 65534}, {6, 65535}, {6, 200000}, {6, kHeadLimit - 100}, {65534, 1}, {200000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name) + " " + std::to_string(c.value));
    const std::string field = std::string(c.name, 'N') + ": " + std::string(c.value, 'v');
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n" + field + "\r\n\r\n" + get("/")));
    const auto answer = parseAnswer(connection.readAnswer());
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, kGreeting);
    // The connection serves on.
    EXPECT_EQ(parseAnswer(connection.readAnswer()).body, kGreeting);
  }
  expectStillServing();
}

TEST_F(HttpConnections, AHeadOfTooManyFieldsIsRefusedLikeOnePastTheLimit) {
  // Empty fields cost their entries in the parsed request many times their
  // four bytes: at most 16,448 fields, whatever their size.
  auto headOf = [](std::size_t fields) {
    std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    for (std::size_t i = 1; i < fields; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(headOf(16448) + get("/")));
    EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
    EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting) << "the connection serves on";
  }
  for (const std::size_t fields : {std::size_t{16449}, (kHeadLimit - 40) / 4}) {
    RawConnection c(port_);
    std::thread sender([&c, head = headOf(fields)] { c.send(head); });
    const auto [answer, end] = readThenEnd(c.fd(), kTooLarge.size());
    EXPECT_EQ(answer, kTooLarge) << fields << " fields";
    EXPECT_EQ(end, 0) << fields << " fields";
    sender.join();
  }
  expectStillServing();
}

TEST_F(HttpConnections, ShortUnreadBodiesAreDiscarded) {
  RawConnection c(port_);
  const std::string body(262143, 'b');
  std::string chunked;
  for (int i = 0; i < 64; ++i) chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";  // 262,144
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262143\r\n\r\n" + body +
                     "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
                     "0\r\n\r\n" + get("/")));
  for (int i = 0; i < 3; ++i) {
    const auto answer = parseAnswer(c.readAnswer());
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(answer.hasHeader("Connection"));
  }
  EXPECT_FALSE(c.closedByPeer(100ms));
}

TEST_F(HttpConnections, LongUnreadBodiesCloseTheConnection) {
  // Declared long: nothing of it is read, and the sending side ends in
  // order before the unread bytes reset the connection.
  for (const std::size_t length : {std::size_t{262144}, std::size_t{400000}}) {
    RawConnection c(port_);
    std::thread sender(
        [&c, request = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) +
                       "\r\n\r\n" + std::string(length, 'b')] { c.send(request); });
    const std::string answer = c.readAnswer();
    EXPECT_EQ(parseAnswer(answer).body, kGreeting);
    EXPECT_EQ(parseAnswer(answer).header("Connection"), "close");
    EXPECT_EQ(readThenEnd(c.fd(), 0).second, 0);
    sender.join();
  }
  // Chunked and longer than 262,144 bytes.
  {
    RawConnection c(port_);
    std::string chunked;
    for (int i = 0; i < 65; ++i) chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";
    ASSERT_TRUE(
        c.send("PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked));
    const auto answer = parseAnswer(c.readAnswer());
    EXPECT_EQ(answer.body, kGreeting);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  expectStillServing();
}

TEST_F(HttpConnections, ContinueIsNeverSentAndTheConnectionEnds) {
  RawConnection c(port_);
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  const std::string raw = c.readAnswer();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  const auto answer = parseAnswer(raw);
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(answer.body, kGreeting);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpConnections, ClientLeavingMidHeadGetsNoAnswer) {
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: "));
    c.shutdownSend();
    EXPECT_EQ(c.readAll(), "");
  }
  expectStillServing();
}

TEST_F(HttpConnections, SemicolonLineOnStandardError) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/?a;b")));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, kGreeting);
  const std::string message =
      "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
      "query may be stripped when parsed; see ";
  ASSERT_TRUE(eventually([&] { return !exporter_->standardError().empty(); }));
  const std::string err = exporter_->standardError();
  EXPECT_TRUE(fitsShape(err.substr(0, 20), kLogHeaderShape)) << err;
  EXPECT_EQ(err.substr(20, message.size()), message);
  EXPECT_GT(err.size(), 20 + message.size() + 1);
  EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line
}

bool limitDescriptors(pid_t pid, rlim_t soft) {
  rlimit current{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
  rlimit wanted{soft, current.rlim_max};
  return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

TEST_F(HttpConnections, AcceptRetriesAfterRunningOutOfDescriptors) {
  rlimit original{};
  ASSERT_EQ(::prlimit(exporter_->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
                             ": accept4: too many open files; retrying in ";
  auto lines = [&] {
    std::vector<std::string> out;
    std::string err = exporter_->standardError();
    std::size_t at = 0;
    for (std::size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(err.substr(at, end - at));
    return out;
  };

  // One request that writes a diagnostic line first: a sanitizer build's
  // runtime needs descriptors of its own the first time it checks a code
  // path, so every path the test takes has run once before descriptors run
  // out.
  {
    RawConnection warm(port_);
    ASSERT_TRUE(warm.send(get("/?warm;up")));
    EXPECT_EQ(parseAnswer(warm.readAnswer()).body, kGreeting);
    ASSERT_TRUE(eventually([&] { return lines().size() == 1; }));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = lines().size();
    // Once earlier connections are gone only the listener is a socket, and
    // no descriptor below the limit can come free.
    ASSERT_TRUE(eventually([&] { return descriptorsOf(exporter_->pid()).sockets == 1; }));
    ASSERT_TRUE(limitDescriptors(exporter_->pid(), descriptorsOf(exporter_->pid()).next()));
    // The system takes a descriptor for an accept before it waits, so an
    // accept already waiting may still take this client; the ones after it
    // fail at once, with or without a client waiting.
    RawConnection first(port_);
    ASSERT_TRUE(first.send(get("/")));
    ASSERT_TRUE(eventually([&] { return lines().size() >= before + 4; }));
    ASSERT_TRUE(limitDescriptors(exporter_->pid(), original.rlim_cur));
    EXPECT_EQ(parseAnswer(first.readAnswer()).body, kGreeting);
    // Accepting works again; a success resets the delay.
    RawConnection second(port_);
    ASSERT_TRUE(second.send(get("/")));
    EXPECT_EQ(parseAnswer(second.readAnswer()).body, kGreeting);

    // The delay starts at 5 ms and doubles while failures go on.
    const auto all = lines();
    const char* delays[] = {"5ms", "10ms", "20ms", "40ms"};
    for (int i = 0; i < 4; ++i) {
      const std::string& l = all.at(before + i);
      EXPECT_TRUE(fitsShape(l.substr(0, 20), kLogHeaderShape)) << l;
      EXPECT_EQ(l.substr(20), prefix + delays[i]);
    }
  }
  expectStillServing();
}

// A soft limit of open files handed down below the hard one (1,024 from many
// shells and service managers) is raised to the hard one at start: every
// client connection holds a descriptor, with no limit on their number, and
// each scrape more. Handed 256, the exporter serves 300 connections at once.
TEST(OpenFiles, TheSoftLimitHandedDownIsRaisedToTheHardOne) {
  constexpr rlim_t kHandedDown = 256;
  constexpr int kConnections = 300;
  // Room for the test's own ends of the connections.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 2 * kConnections + 100)
    GTEST_SKIP() << "the hard limit of open files is too low";
  mine.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  const int port = freePort();
  Exporter exporter({"-c", "ulimit -S -n " + std::to_string(kHandedDown) + " && exec \"$0\" \"$@\"",
                     kExporterBinary, "-listen-port", "127.0.0.1:" + std::to_string(port)},
                    port, {}, "sh", "/bin/sh");
  rlimit theirs{};
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_max, mine.rlim_max);
  EXPECT_EQ(theirs.rlim_cur, mine.rlim_max);

  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < kConnections; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    ASSERT_NE(open.back()->fd(), -1) << i;
    ASSERT_TRUE(open.back()->send(get("/"))) << i;
  }
  // Each answered while all are open; the last ones need descriptors past
  // the limit handed down.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int answered = 0;
  for (auto& c : open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    answered += parseAnswer(c->readAnswer(false, std::max(left, 1ms))).body == kGreeting;
  }
  EXPECT_EQ(answered, kConnections);
}

}  // namespace
