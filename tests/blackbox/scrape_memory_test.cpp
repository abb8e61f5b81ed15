// A management API answer whose body does not fit in the exporter's memory
// (its address space is limited while the test runs): the scrape fails like
// one whose body broke, and the exporter goes on as before, with nothing
// left behind. And one whose body passes the most one answer may hold.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

const std::string kListing = R"({"items":[{"name":"q1","node":"n","consumers":3}]})";
const std::string kLine =
    "ecallmgr_fs_conferences_shared{conference_name=\"q1\", node_name=\"n\"} 3\n";

// A management API that answers every request with a one-record listing,
// except the request after endlessNext(), whose body never ends: plain, or
// gzip made of stored deflate blocks. Each connection has a thread of its
// own and is closed after its answer; a send that waits more than two
// seconds ends the answer.
class EndlessBodyPeer {
 public:
  explicit EndlessBodyPeer(bool gzip) : gzip_(gzip) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the peer cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EndlessBodyPeer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void endlessNext() { endless_ = true; }
  std::uint64_t endlessBytesSent() const { return sent_; }

 private:
  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (endless_.exchange(false)) {
      sendEndless(fd);
    } else {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(kListing.size()) + "\r\nConnection: close\r\n\r\n" + kListing);
    }
    ::close(fd);
  }

  // Until the exporter stops reading, or far beyond any limit the test sets.
  void sendEndless(int fd) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (gzip_) head += "Content-Encoding: gzip\r\n";
    head += "\r\n";
    if (gzip_) head += std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    if (!sendAll(fd, head)) return;
    std::string block;
    if (gzip_) {
      // One stored deflate block, not the last: 65535 bytes, as they are.
      block = std::string("\x00\xff\xff\x00\x00", 5) + std::string(65535, ' ');
    } else {
      block = std::string(1 << 20, ' ');
    }
    constexpr std::uint64_t kCeiling = std::uint64_t{4} << 30;
    while (sent_ < kCeiling && sendAll(fd, block)) sent_ += block.size();
  }

  bool gzip_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> endless_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
};

[[maybe_unused]] HttpAnswer scrape(int port) {
  RawConnection c(port);
  c.send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return parseAnswer(c.readAnswer(false, 60s));
}

[[maybe_unused]] long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long value = -1;
  while (in >> name) {
    if (name == field + ":") {
      in >> value;
      return value;
    }
    std::getline(in, name);
  }
  return -1;
}

// Descriptors once every connection thread has ended.
[[maybe_unused]] long settledDescriptors(pid_t pid) {
  if (!eventually([&] { return statusField(pid, "Threads") == 1; })) return -1;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return std::distance(std::filesystem::directory_iterator(fds),
                       std::filesystem::directory_iterator());
}

TEST(ScrapeMemory, ABodyThatDoesNotFitFailsTheScrapeAndTheExporterGoesOn) {
#ifdef TAVRIN_SANITIZED
  GTEST_SKIP() << "under AddressSanitizer an allocation that fails ends the process";
#else
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip body" : "plain body");
    EndlessBodyPeer peer(gzip);
    const int port = freePort();
    // One malloc arena, so that the connection threads reserve no address
    // space of their own beyond their stacks. Its lines on standard error,
    // where the test reads them.
    auto started = startWithoutSystemLog(
        {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", peer.url(), "-consumer", "q"},
        port, {{"MALLOC_ARENA_MAX", "1"}});
    if (!started) GTEST_SKIP() << "this machine lets the test make no mount namespace";
    Exporter& exporter = *started;

    HttpAnswer before = scrape(port);
    EXPECT_EQ(before.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(before.body, kLine);
    const long descriptors = settledDescriptors(exporter.pid());
    ASSERT_GT(descriptors, 0);

    // Room for a connection thread and a body of a few tens of megabytes.
    rlimit original{};
    ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, nullptr, &original), 0);
    const long size = statusField(exporter.pid(), "VmSize");
    ASSERT_GT(size, 0);
    const rlimit limited{static_cast<rlim_t>(size) * 1024 + (rlim_t{96} << 20), original.rlim_max};
    ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, &limited, nullptr), 0);

    peer.endlessNext();
    HttpAnswer failed = scrape(port);
    EXPECT_EQ(failed.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(failed.header("Content-Length"), "0");
    EXPECT_EQ(failed.body, "");
    EXPECT_LT(peer.endlessBytesSent(), std::uint64_t{1} << 30);
    ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, &original, nullptr), 0);
    // The first request's failure is its cause alone (see C-body-failure-line).
    EXPECT_TRUE(eventually([&] {
      return exporter.standardError().ends_with("the answer's body does not fit in memory\n");
    })) << exporter.standardError();

    HttpAnswer after = scrape(port);
    EXPECT_EQ(after.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(after.body, kLine);
    // The transfer's handle went back to the pool; nothing else was kept.
    EXPECT_EQ(settledDescriptors(exporter.pid()), descriptors);
    EXPECT_TRUE(exporter.running());
    EXPECT_EQ(exporter.standardOutput(), "");
  }
#endif
}

// A listing whose body fits but whose records do not: the decode runs out
// of memory, which the scrape tells as such (not as a body that is not
// JSON), and the exporter goes on.
TEST(ScrapeMemory, RecordsThatDoNotFitFailTheScrapeAsOutOfMemory) {
#ifdef TAVRIN_SANITIZED
  GTEST_SKIP() << "under AddressSanitizer an allocation that fails ends the process";
#else
  // About 24 MB of records with a count each, which decode to some 200 MB.
  std::string large = R"({"items":[)";
  for (int i = 0; i < 1500000; ++i) {
    if (i) large += ',';
    large += R"({"consumers":1})";
  }
  large += "]}";
  std::atomic<bool> largeNext{false};
  ScriptedPeer peer([&](const PeerRequest&) {
    return PeerAnswer::ok(largeNext.exchange(false) ? large : kListing);
  });
  const int port = freePort();
  // Its lines on standard error, where the test reads them.
  auto exporter = startWithoutSystemLog(
      {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", peer.url(), "-consumer", "q"},
      port, {{"MALLOC_ARENA_MAX", "1"}});
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";
  ASSERT_EQ(scrape(port).body, kLine);

  // Room for a connection thread and the body, not for its records.
  rlimit original{};
  ASSERT_EQ(::prlimit(exporter->pid(), RLIMIT_AS, nullptr, &original), 0);
  const long size = statusField(exporter->pid(), "VmSize");
  ASSERT_GT(size, 0);
  const rlimit limited{static_cast<rlim_t>(size) * 1024 + (rlim_t{128} << 20), original.rlim_max};
  ASSERT_EQ(::prlimit(exporter->pid(), RLIMIT_AS, &limited, nullptr), 0);
  largeNext = true;
  const HttpAnswer failed = scrape(port);
  ASSERT_EQ(::prlimit(exporter->pid(), RLIMIT_AS, &original, nullptr), 0);
  EXPECT_EQ(failed.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed.body, "");
  EXPECT_TRUE(eventually([&] {
    return exporter->standardError().find("scrape: out of memory\n") != std::string::npos;
  })) << exporter->standardError();
  EXPECT_EQ(exporter->standardOutput(), "");
  EXPECT_EQ(exporter->standardError().find("Get \""), std::string::npos)
      << exporter->standardError();

  EXPECT_EQ(scrape(port).body, kLine);
  EXPECT_TRUE(exporter->running());
#endif
}

// The start of a gzip member whose one deflate block, of the fixed codes,
// repeats the byte 'a' at least `count` times: the literal, then copies of
// 258 bytes from one byte back, 13 bits each, so that the member is some 160
// times smaller than what it inflates to. It ends with the last copy, without
// the block's end or the member's trailer.
std::string gzipOfRepeatedBytes(std::uint64_t count) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::uint32_t bits = 0;
  int held = 0;
  // A Huffman code goes out from its highest bit; the block header's
  // fields go from their lowest, here one bit at a time.
  const auto put = [&](std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) {
      bits |= ((code >> i) & 1) << held;
      if (++held == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        held = 0;
      }
    }
  };
  put(0, 1);  // not the last block
  put(1, 1);  // of the fixed codes: type 01, its lowest bit first
  put(0, 1);
  put(0x30 + 'a', 8);  // the literal 'a'
  for (std::uint64_t made = 1; made < count; made += 258) {
    put(0xc0 + (285 - 280), 8);  // length 258
    put(0, 5);                   // distance 1
  }
  if (held > 0) out += static_cast<char>(bits);
  return out;
}

// A body past the limit on what one answer may hold fails the scrape with
// its own line, even one of a few megabytes that inflates past it, and with
// the scraper's deadline far ahead; the exporter goes on as before.
TEST(ScrapeMemory, ABodyPastTheMostOneAnswerMayHoldFailsTheScrapeWithItsLine) {
  PeerAnswer inflating = PeerAnswer::ok(gzipOfRepeatedBytes(std::uint64_t{300} << 20));
  inflating.headers = {{"Content-Encoding", "gzip"}};
  ASSERT_LT(inflating.body.size(), std::size_t{3} << 20);
  ScriptedPeer peer({inflating, PeerAnswer::ok(kListing)});
  const int port = freePort();
  // Its lines on standard error, where the test reads them.
  auto exporter = startWithoutSystemLog(
      {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", peer.url(), "-consumer", "q"},
      port);
  if (!exporter) GTEST_SKIP() << "this machine lets the test make no mount namespace";

  RawConnection c(port);
  c.send(
      "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
      "X-Prometheus-Scrape-Timeout-Seconds: 120\r\n\r\n");
  const HttpAnswer failed = parseAnswer(c.readAnswer(false, 120s));
  EXPECT_EQ(failed.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed.body, "");
  // The first request's failure is its cause alone (see C-body-failure-line).
  const std::string line =
      "the answer's body is larger than 256 MiB (268435456 bytes), the most one answer may "
      "hold\n";
  EXPECT_TRUE(eventually([&] { return exporter->standardError().ends_with(line); }))
      << exporter->standardError();
  EXPECT_EQ(exporter->standardOutput(), "");

  EXPECT_EQ(scrape(port).body, kLine);
  EXPECT_TRUE(exporter->running());
}

}  // namespace
