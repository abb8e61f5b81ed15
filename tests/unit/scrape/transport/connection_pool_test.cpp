// The pool of idle connections: how many stay, for how long, and what
// happens when the broker speaks on a connection nobody asked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "captured_log.hpp"
#include "diag/diagnostic_log.hpp"
#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::PeerRequest;
using tavrin::testing_support::ScriptedPeer;

using tavrin::testing_support::CapturedLog;
using tavrin::testing_support::eventually;

// Whether this process holds a TCP connection to the loopback `port` open:
// established, or closed by the other end but not by this one.
bool heldOpenTo(int port) {
  constexpr const char* kEstablished = "01";
  constexpr const char* kCloseWait = "08";
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port)
        continue;
      if (state == kEstablished || state == kCloseWait) return true;
    }
  }
  return false;
}

// The epoll instances this process has open, by descriptor.
std::set<int> watchLists() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == "anon_inode:[eventpoll]") found.insert(std::stoi(entry.path().filename()));
  }
  return found;
}

// Puts /dev/null in place of the one epoll instance opened since `before`
// (the pool's watch list): from then on every call on it fails, as a list
// the system has gone wrong with would.
bool breakWatchListOpenedSince(const std::set<int>& before) {
  std::vector<int> opened;
  for (int fd : watchLists())
    if (!before.contains(fd)) opened.push_back(fd);
  if (opened.size() != 1) return false;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool replaced = null >= 0 && ::dup3(null, opened[0], O_CLOEXEC) == opened[0];
  if (null >= 0) ::close(null);
  return replaced;
}

class ManagementApiPool : public ::testing::Test {
 protected:
  static TransportSettings settings(std::chrono::milliseconds idle, std::size_t perKey,
                                    std::size_t total) {
    TransportSettings s;
    s.proxyEnvironment = [] { return ProxyEnvironment{}; };
    s.pool.idleTimeout = idle;
    s.pool.maxIdlePerKey = perKey;
    s.pool.maxIdle = total;
    return s;
  }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  DiagnosticLog diagnostics_{log_};  // what the transports of the tests tell
};

// The limits every scrape gets; the tests below set their own (see C-pool).
TEST_F(ManagementApiPool, TheDefaultsAreTwoPerAddressAHundredInAllNinetySecondsIdle) {
  const PoolLimits defaults;
  EXPECT_EQ(defaults.maxIdlePerKey, 2u);
  EXPECT_EQ(defaults.maxIdle, 100u);
  EXPECT_EQ(defaults.idleTimeout, 90s);
  EXPECT_EQ(TransportSettings{}.pool.idleTimeout, 90s);
}

TEST_F(ManagementApiPool, AnIdleConnectionIsClosedAfterTheIdleTime) {
  ManagementTransport transport(diagnostics_, settings(150ms, 2, 100));
  ScriptedPeer peer({PeerAnswer::ok("x")});
  const std::string address = makeUri(peer.url(), "q");
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  EXPECT_EQ(peer.connectionCount(), 1);

  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  EXPECT_EQ(peer.connectionCount(), 2);
  EXPECT_EQ(log_->text(), "");
}

TEST_F(ManagementApiPool, AtMostTwoIdleConnectionsPerKey) {
  ManagementTransport transport(diagnostics_, settings(60s, 2, 100));
  // Three requests at once, each on its own connection: the answers wait
  // until all three have arrived.
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&](const PeerRequest&) {
    self->waitUntil([](const ScriptedPeer& p) { return p.requestCount() >= 3; });
    return PeerAnswer::ok("x");
  });
  self = &peer;
  const std::string address = makeUri(peer.url(), "q");
  std::vector<std::future<FetchOutcome>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(
        std::async(std::launch::async, [&] { return fetch(address, "u", "p", &transport); }));
  }
  for (auto& f : pending) EXPECT_EQ(f.get().value().body, "x");
  EXPECT_EQ(peer.connectionCount(), 3);
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));

  // The two kept carry the next requests.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  EXPECT_EQ(peer.connectionCount(), 3);
  EXPECT_EQ(peer.closedByClient(), 1);
}

TEST_F(ManagementApiPool, BeyondTheOverallLimitTheOldestIdleConnectionCloses) {
  ManagementTransport transport(diagnostics_, settings(60s, 2, 1));
  ScriptedPeer first({PeerAnswer::ok("first")});
  ScriptedPeer second({PeerAnswer::ok("second")});
  ASSERT_EQ(fetch(makeUri(first.url(), "q"), "u", "p", &transport).value().body, "first");
  ASSERT_EQ(fetch(makeUri(second.url(), "q"), "u", "p", &transport).value().body, "second");
  EXPECT_TRUE(first.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  EXPECT_EQ(second.closedByClient(), 0);
  ASSERT_EQ(fetch(makeUri(second.url(), "q"), "u", "p", &transport).value().body, "second");
  EXPECT_EQ(second.connectionCount(), 1);
}

TEST_F(ManagementApiPool, UnaskedBytesOnAnIdleConnectionAreLoggedAndCloseIt) {
  ManagementTransport transport(diagnostics_, settings(60s, 2, 100));
  PeerAnswer chatty = PeerAnswer::ok("x");
  chatty.unsolicited = "HTTP/1.1 200 OK\r\nSurprise: \"yes\"\r\n\r\n";
  ScriptedPeer peer({chatty, PeerAnswer::ok("y")});
  ASSERT_EQ(fetch(makeUri(peer.url(), "q"), "u", "p", &transport).value().body, "x");
  ASSERT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  const std::string expected =
      "Unsolicited response received on idle HTTP channel starting with "
      "\"HTTP/1.1 200 OK\\r\\nSurprise: \\\"yes\\\"\\r\\n\\r\\n\"; err=<nil>\n";
  const std::string logged = log_->text();
  ASSERT_EQ(logged.size(), 20 + expected.size()) << logged;
  EXPECT_EQ(logged.substr(20), expected);
  ASSERT_EQ(fetch(makeUri(peer.url(), "q"), "u", "p", &transport).value().body, "y");
  EXPECT_EQ(peer.connectionCount(), 2);
}

// However much the broker sends, the line shows at most what one read takes
// of it, from its first byte.
TEST_F(ManagementApiPool, AnUnaskedFloodShowsAtMostOneReadOfIt) {
  ManagementTransport transport(diagnostics_, settings(60s, 2, 100));
  PeerAnswer chatty = PeerAnswer::ok("x");
  std::string flood;
  for (int i = 0; flood.size() < 16 * ConnectionPool::kUnsolicitedPeek; ++i)
    flood += "line " + std::to_string(i) + " of a flood ";
  chatty.unsolicited = flood;
  ScriptedPeer peer({chatty});
  ASSERT_EQ(fetch(makeUri(peer.url(), "q"), "u", "p", &transport).value().body, "x");
  ASSERT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u) << log_->text().substr(0, 200);
  const std::string before = "Unsolicited response received on idle HTTP channel starting with \"";
  const std::string after = "\"; err=<nil>\n";
  const std::string& line = lines[0];
  ASSERT_GE(line.size(), 20 + before.size() + after.size());
  ASSERT_EQ(line.substr(20, before.size()), before);
  ASSERT_TRUE(line.ends_with(after)) << line.substr(line.size() - 60);
  // Nothing in the flood needs escaping: the bytes shown are the bytes read.
  const std::string shown =
      line.substr(20 + before.size(), line.size() - 20 - before.size() - after.size());
  EXPECT_FALSE(shown.empty());
  EXPECT_LE(shown.size(), ConnectionPool::kUnsolicitedPeek);
  EXPECT_EQ(flood.compare(0, shown.size(), shown), 0) << shown.substr(0, 60);
}

TEST_F(ManagementApiPool, ATimeoutNoticeOrAClosedConnectionLeavesNoLine) {
  ManagementTransport transport(diagnostics_, settings(60s, 2, 100));
  PeerAnswer notice = PeerAnswer::ok("x");
  notice.unsolicited = "HTTP/1.0 408 Request Timeout\r\nConnection: close\r\n\r\n";
  PeerAnswer closing = PeerAnswer::ok("y");
  closing.closeAfter = true;
  ScriptedPeer peer({notice, closing, PeerAnswer::ok("z")});
  const std::string address = makeUri(peer.url(), "q");
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  ASSERT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "y");
  // The broker closed that one itself: it leaves the pool, and its socket
  // is closed, without a word.
  EXPECT_TRUE(eventually([&] { return !heldOpenTo(peer.port()); }));
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "z");
  EXPECT_EQ(peer.connectionCount(), 3);
  EXPECT_EQ(log_->text(), "");
}

TEST_F(ManagementApiPool, AKeeperThatCannotStartKeepsNoConnectionUntilALaterGiveStartsIt) {
  TransportSettings s = settings(1s, 2, 100);
  // The first start fails as at the process's task limit.
  std::atomic<int> starts{0};
  s.pool.startThread = [&](std::function<void()> body) {
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  };
  ManagementTransport transport(diagnostics_, std::move(s));
  ScriptedPeer peer({PeerAnswer::ok("x")});
  const std::string address = makeUri(peer.url(), "q");

  // The request is answered as usual; its connection cannot be kept and is
  // closed with its handle.
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));

  // The next one starts the keeper and keeps its connection, which carries
  // the request after it; the keeper closes it after the idle time.
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  EXPECT_EQ(starts, 2);
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  EXPECT_EQ(peer.connectionCount(), 2);
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 2; }));
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(log_->text(), "");
}

// A watch list whose wait keeps failing costs no connection its idle time:
// the keeper pauses and goes on closing connections on time.
TEST_F(ManagementApiPool, IdleConnectionsCloseOnTimeWhileTheWatchListFails) {
  // The keeper's first wait comes once the list is broken: it is held back
  // until then.
  std::promise<void> broken;
  std::shared_future<void> gate = broken.get_future().share();
  TransportSettings s = settings(150ms, 2, 100);
  s.pool.startThread = [gate](std::function<void()> body) {
    return std::thread([gate, body = std::move(body)] {
      gate.wait();
      body();
    });
  };
  const std::set<int> before = watchLists();
  ManagementTransport transport(diagnostics_, std::move(s));
  ScriptedPeer peer({PeerAnswer::ok("x")});
  ASSERT_EQ(fetch(makeUri(peer.url(), "q"), "u", "p", &transport).value().body, "x");
  const bool replaced = breakWatchListOpenedSince(before);
  broken.set_value();
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  EXPECT_EQ(log_->text(), "");
}

// A connection the watch list cannot take, or cannot let go, is never
// reused: nothing would notice bytes the broker sent on it unasked, and
// they would be read as the next request's answer. It is closed at once.
TEST_F(ManagementApiPool, AConnectionTheWatchListCannotTakeIsClosedNotKept) {
  const std::set<int> before = watchLists();
  ManagementTransport transport(diagnostics_, settings(60s, 2, 100));
  ScriptedPeer peer({PeerAnswer::ok("x")});
  const std::string address = makeUri(peer.url(), "q");
  ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
  ASSERT_EQ(peer.closedByClient(), 0);  // kept, and watched
  ASSERT_TRUE(breakWatchListOpenedSince(before));
  for (int i = 2; i <= 3; ++i) {
    ASSERT_EQ(fetch(address, "u", "p", &transport).value().body, "x");
    EXPECT_EQ(peer.connectionCount(), i);
    EXPECT_TRUE(peer.waitUntil([i](const ScriptedPeer& p) { return p.closedByClient() == i; }));
  }
  EXPECT_EQ(log_->text(), "");
}

TEST_F(ManagementApiPool, RunningOutOfMemoryWithAHandleTakenLosesNoHandle) {
  // Loading the trust store for an https request runs out of memory after
  // its handle was taken. The exception leaves the transport for the scrape
  // to fail on, and the handle is closed on its way: a lost one shows in the
  // leak check of the sanitizer build.
  TransportSettings s = settings(90s, 2, 100);
  s.trustStore = []() -> std::string { throw std::bad_alloc(); };
  ManagementTransport transport(diagnostics_, s);
  const Result<ApiRequest> request = buildGetRequest(
      "https://127.0.0.1:" + std::to_string(tavrin::testing_support::freePort()) + "/api");
  ASSERT_TRUE(request);
  EXPECT_THROW(transport.get(*request), std::bad_alloc);
}

}  // namespace
