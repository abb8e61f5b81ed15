// Clients that misbehave (dribble a request head, stop reading a large
// answer, reset the connection in the middle of one, open and drop a
// thousand connections at once) while other clients are served: each case
// checks the others get their answers byte for byte during the misbehaviour,
// the process lives on, and nothing is left behind afterwards.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter_texts.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";

constexpr int kBurst = 1000;

// One number of a /proc file that holds numbers separated by blanks.
long procNumber(const std::string& path, int index) {
  std::ifstream in(path);
  long value = -1;
  for (int i = 0; i <= index && (in >> value); ++i) {
  }
  return value;
}

// A queue listing whose metric lines come to more than loopback's socket
// buffers can hold between the exporter and a client that does not read:
// the largest send buffer the system grows to plus a receive buffer, twice
// over.
struct LargeListing {
  std::string json;
  std::string lines;  // the scrape's answer body
};

const LargeListing& largeListing() {
  static const LargeListing listing = [] {
    const long sendMax = procNumber("/proc/sys/net/ipv4/tcp_wmem", 2);
    const long receiveDefault = procNumber("/proc/sys/net/ipv4/tcp_rmem", 1);
    const std::size_t wanted = 2 * static_cast<std::size_t>(std::max(sendMax, 4194304L) +
                                                            std::max(receiveDefault, 131072L)) +
                               (1 << 20);
    LargeListing out;
    out.json = R"({"items":[)";
    for (int i = 0; out.lines.size() < wanted; ++i) {
      const std::string name = "queue_" + std::to_string(i) + "_" + std::string(1000, 'q');
      const std::string consumers = std::to_string(i % 7);
      if (i) out.json += ",";
      out.json += R"({"name":")" + name + R"(","node":"rabbit@n","consumers":)" + consumers + "}";
      out.lines += metricLine(name, "rabbit@n", i % 7);
    }
    out.json += "]}";
    return out;
  }();
  return listing;
}

// Bytes the exporter has written on its side of the connection from the
// client port `clientPort` that the client has not yet taken, from
// /proc/net/tcp; -1 when there is no such connection.
long unsentBytes(int exporterPort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port(local) == exporterPort && port(remote) == clientPort)
      return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

int bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool nothingToRead(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Closes with a reset instead of an orderly end.
void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class MisbehavingClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for a thousand connections on both ends; the exporter inherits it.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(2 * kBurst + 100))
        << "the descriptor limit is too low for this test";

    peer_ = std::make_unique<ScriptedPeer>(
        [](const PeerRequest&) { return PeerAnswer::ok(largeListing().json); });
    port_ = freePort();
    exporter_ = std::make_unique<Exporter>(
        std::vector<std::string>{"-listen-port", "127.0.0.1:" + std::to_string(port_), "-url",
                                 peer_->url(), "-consumer", "q"},
        port_);
  }

  pid_t pid() const { return exporter_->pid(); }

  // The greeting page, byte for byte, on a connection of its own.
  void expectGreeting(RawConnection& c) {
    ASSERT_TRUE(c.send(kGet));
    const std::string raw = c.readAnswer();
    const HttpAnswer answer = parseAnswer(raw);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK") << raw.substr(0, 200);
    EXPECT_EQ(answer.header("Content-Length"), "92");
    EXPECT_EQ(answer.body, kGreeting);
  }
  void expectGreeting() {
    RawConnection c(port_);
    expectGreeting(c);
  }

  // A whole scrape of the large listing on a connection of its own.
  void expectFullScrape() {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(kScrape));
    const HttpAnswer answer = parseAnswer(c.readAnswer(false, 60s));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.chunked);
    EXPECT_TRUE(answer.body == largeListing().lines)
        << "scrape body of " << answer.body.size() << " bytes, expected "
        << largeListing().lines.size();
  }

  // The exporter's threads and descriptors once no client is connected:
  // both counts have stopped changing. A connection's thread ends just
  // after its socket is closed.
  // Threads and descriptors return to an earlier count within `limit`.
  void expectBackTo(long idleThreads, const Descriptors& idle, std::chrono::seconds limit) {
    EXPECT_TRUE(eventually([&] { return threadsOf(pid()) == idleThreads; }, limit))
        << threadsOf(pid()) << " threads, " << idleThreads << " when idle";
    EXPECT_TRUE(eventually([&] {
      const Descriptors now = descriptorsOf(pid());
      return now.open.size() == idle.open.size() && now.sockets == idle.sockets;
    })) << descriptorsOf(pid()).open.size()
        << " descriptors, " << idle.open.size() << " when idle";
  }

  std::pair<long, Descriptors> settled() {
    const ProcessCounts counts = settledCounts(pid());
    return {counts.threads, counts.descriptors};
  }

  // Waits until the client on `c` has part of an answer and the exporter's
  // side of the connection holds bytes the client has not taken.
  bool answerStalled(const RawConnection& c) {
    return eventually(
        [&] { return bytesWaiting(c.fd()) > 0 && unsentBytes(port_, localPort(c.fd())) > 0; }, 30s);
  }

  std::unique_ptr<ScriptedPeer> peer_;
  int port_ = 0;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(MisbehavingClients, HeadSentOneByteASecond) {
  // The head comes in five pieces a second apart, the first two and the
  // last two single bytes; the gaps are where other clients are served.
  const std::vector<std::string> pieces = {"G", "E", "T / HTTP/1.1\r\nHost: slow\r\n", "\r", "\n"};
  RawConnection slow(port_);
  RawConnection persistent(port_);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(slow.send(pieces[i]));
    if (i + 1 == pieces.size()) break;
    const auto next = std::chrono::steady_clock::now() + 1s;
    expectGreeting();
    expectGreeting(persistent);
    EXPECT_TRUE(nothingToRead(slow.fd()));  // no answer and no end for the slow one
    std::this_thread::sleep_until(next);
  }
  // The slow client's request is answered once its head is whole, and its
  // connection serves on.
  const HttpAnswer answer = parseAnswer(slow.readAnswer());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.header("Content-Length"), "92");
  EXPECT_EQ(answer.body, kGreeting);
  expectGreeting(slow);
  EXPECT_TRUE(exporter_->running());
}

TEST_F(MisbehavingClients, ClientThatStopsReadingALargeScrape) {
  RawConnection stalled(port_);
  ASSERT_TRUE(stalled.send(kScrape));
  // The answer is under way and stuck: the client's buffer holds part of
  // it and the exporter's side holds more.
  ASSERT_TRUE(answerStalled(stalled));

  expectGreeting();
  expectFullScrape();
  expectGreeting();
  EXPECT_TRUE(exporter_->running());
  // Still stuck while the others were served, and not cut short: once
  // the client reads, it gets the whole answer.
  EXPECT_GT(unsentBytes(port_, localPort(stalled.fd())), 0);
  const HttpAnswer late = parseAnswer(stalled.readAnswer(false, 60s));
  EXPECT_EQ(late.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(late.body == largeListing().lines) << "late body of " << late.body.size() << " bytes";
  expectGreeting(stalled);
}

TEST_F(MisbehavingClients, ClientThatResetsInTheMiddleOfALargeScrape) {
  // One scrape first, so that what it keeps for the process (a pooled
  // connection to the management API) is part of the idle state.
  expectFullScrape();
  const std::pair<long, Descriptors> idleState = settled();
  const long idleThreads = idleState.first;
  const Descriptors idle = idleState.second;

  {
    RawConnection resetting(port_);
    ASSERT_TRUE(resetting.send(kScrape));
    ASSERT_TRUE(answerStalled(resetting));
    expectGreeting();
    resetOnClose(resetting.fd());
  }  // closed with a reset while the exporter is writing

  // The writing thread sees the reset and ends; the process lives.
  expectBackTo(idleThreads, idle, 20s);
  EXPECT_TRUE(exporter_->running());
  expectGreeting();
  expectFullScrape();
  EXPECT_TRUE(exporter_->running());
}

TEST_F(MisbehavingClients, ThousandConnectionsOpenedAndDroppedAtOnce) {
  const std::pair<long, Descriptors> idleState = settled();
  const long idleThreads = idleState.first;
  const Descriptors idle = idleState.second;
  ASSERT_EQ(idle.sockets, 1);  // the listener

  // What each connection does before it is dropped, in turn.
  enum Kind { Silent, HalfHead, UnreadAnswer, HalfHeadThenReset, kKinds };
  std::vector<std::unique_ptr<RawConnection>> burst;
  burst.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<RawConnection>(port_));
    RawConnection& c = *burst.back();
    switch (i % kKinds) {
      case HalfHead:
      case HalfHeadThenReset:
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
        break;
      case UnreadAnswer:
        ASSERT_TRUE(c.send(kGet));
        break;
      default:
        break;
    }
  }
  // Every one of them was accepted and has its thread; a newcomer is served.
  EXPECT_TRUE(eventually([&] { return threadsOf(pid()) == idleThreads + kBurst; }, 30s))
      << threadsOf(pid()) << " threads";
  expectGreeting();

  for (int i = 0; i < kBurst; ++i)
    if (i % kKinds == HalfHeadThenReset) resetOnClose(burst[i]->fd());
  burst.clear();

  expectGreeting();
  expectBackTo(idleThreads, idle, 30s);
  expectGreeting();
  EXPECT_TRUE(exporter_->running());
}

}  // namespace
