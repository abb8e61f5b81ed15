// A scrape's deadline over the management API request: the cause it gives,
// it bounds every request of a redirect chain, a transfer it stops loses its
// connection, and it holds, as the connect limit does, while a name server
// keeps the name of the broker unresolved.

#include "scrape/transport/deadline.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "management_api_fetch.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::PeerRequest;
using tavrin::testing_support::ScriptedPeer;

TransportSettings directSettings() {
  TransportSettings s;
  s.proxyEnvironment = [] { return ProxyEnvironment{}; };
  return s;
}

FetchOutcome fetchBy(ManagementTransport& transport, const std::string& address,
                     const ScrapeDeadline& deadline) {
  Result<ApiRequest> request = buildGetRequest(address);
  EXPECT_TRUE(request);
  return transport.get(*request, &deadline);
}

ScrapeDeadline deadlineIn(std::chrono::milliseconds budget) {
  const auto now = ScrapeDeadline::Clock::now();
  return {now, now + budget, "9"};
}

TEST(ScrapeDeadline, GiveUpCauseTellsTheWaitAndTheScrapersTimeout) {
  const auto arrival = ScrapeDeadline::Clock::now();
  const ScrapeDeadline deadline{arrival, arrival + 500ms, "1"};
  EXPECT_EQ(deadline.giveUpCause(arrival + 500ms),
            "gave up waiting for the management API after 0.5s (scrape timeout 1s)");
  EXPECT_EQ(deadline.giveUpCause(arrival + 501400us),
            "gave up waiting for the management API after 0.501s (scrape timeout 1s)");
  EXPECT_EQ(deadline.giveUpCause(arrival + 12s),
            "gave up waiting for the management API after 12s (scrape timeout 1s)");
  EXPECT_EQ(deadline.giveUpCause(arrival + 9010ms),
            "gave up waiting for the management API after 9.01s (scrape timeout 1s)");
  // A request names what answers it.
  EXPECT_EQ(deadline.giveUpCause(arrival + 2s, "Prometheus plugin"),
            "gave up waiting for the Prometheus plugin after 2s (scrape timeout 1s)");
}

TEST(ManagementApiDeadline, ItBoundsTheWholeRedirectChain) {
  // The redirect takes part of the time; the redirected request is held.
  ScriptedPeer peer([](const PeerRequest& request) {
    if (request.target == "/a") {
      PeerAnswer redirect = PeerAnswer::redirect(302, "/b");
      redirect.delay = 150ms;
      return redirect;
    }
    PeerAnswer held;
    held.hang = true;
    return held;
  });
  DiagnosticLog log;
  ManagementTransport transport(log, directSettings());
  const ScrapeDeadline deadline = deadlineIn(400ms);
  const FetchOutcome outcome = fetchBy(transport, peer.url() + "/a", deadline);
  const auto waited = ScrapeDeadline::Clock::now() - deadline.arrival;
  EXPECT_EQ(reached(outcome), Reached::DeadlinePassed) << describe(outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text.rfind("Get \"" + peer.url() +
                                           "/b\": gave up waiting for the "
                                           "management API after 0.",
                                       0),
            0u)
      << outcome.error().text;
  EXPECT_GE(waited, 400ms);
  // Both requests went over one connection, which the stop closed.
  EXPECT_EQ(peer.requestCount(), 2u);
  EXPECT_EQ(peer.connectionCount(), 1);
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
}

TEST(ManagementApiDeadline, AnAnswerWithinItKeepsItsConnection) {
  ScriptedPeer peer({PeerAnswer::ok("{}")});
  DiagnosticLog log;
  ManagementTransport transport(log, directSettings());
  const FetchOutcome outcome = fetchBy(transport, peer.url() + "/a", deadlineIn(60s));
  EXPECT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome.value().body, "{}");
  // The next request goes over the same connection.
  EXPECT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(60s))), Reached::Answered);
  EXPECT_EQ(peer.connectionCount(), 1);
}

TEST(ManagementApiDeadline, AStoppedTransferOnAPooledConnectionClosesIt) {
  // A pooled connection taken by a request that the deadline stops is
  // closed; the next request opens a new one and is answered.
  std::atomic<bool> hold{true};
  ScriptedPeer peer([&](const PeerRequest&) {
    PeerAnswer answer = PeerAnswer::ok("{}");
    answer.hang = hold.load();
    return answer;
  });
  DiagnosticLog log;
  ManagementTransport transport(log, directSettings());
  hold = false;
  ASSERT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(60s))), Reached::Answered);
  hold = true;
  EXPECT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(200ms))),
            Reached::DeadlinePassed);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);  // the pooled one
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedWhileHeld() == 1; }));
  hold = false;
  EXPECT_EQ(reached(fetchBy(transport, peer.url() + "/a", deadlineIn(60s))), Reached::Answered);
  EXPECT_EQ(peer.connectionCount(), 2);
}

// Runs `work` on a thread in network and mount namespaces of its own: the
// loopback interface up, a name server on 127.0.0.1 that takes every query
// and never answers, and an /etc/resolv.conf naming it alone, whose
// resolver gives up only after 30 s. The threads libcurl starts for it share
// them. The reason when the namespaces cannot be made (not root, no
// /etc/resolv.conf), and `work` does not run.
class SilentNameServer {
 public:
  explicit SilentNameServer(std::function<void()> work) {
    char path[] = "/tmp/tavrin-resolv-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
      setUp_.set_value("cannot write a resolv.conf");
      return;
    }
    ::close(fd);
    resolvConf_ = path;
    std::ofstream(resolvConf_) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    thread_ = std::thread([this, work = std::move(work)] {
      const std::optional<std::string> failure = makeNamespaces();
      setUp_.set_value(failure.value_or(""));
      if (failure) return;
      work();
      ::close(server_);
    });
  }
  ~SilentNameServer() {
    if (thread_.joinable()) thread_.join();
    if (!resolvConf_.empty()) ::unlink(resolvConf_.c_str());
  }

  // Empty once the namespaces are made; else why they could not be.
  std::string failure() { return setUpResult_.get(); }

 private:
  std::optional<std::string> makeNamespaces() {
    auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failed("making the mounts private");
    }
    if (::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return failed("mounting over /etc/resolv.conf");
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    const bool up = ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0 &&
                    (loopback.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0);
    ::close(control);
    if (!up) return failed("bringing the loopback interface up");
    server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return failed("binding the name server's port");
    }
    return std::nullopt;
  }

  std::string resolvConf_;
  int server_ = -1;
  std::promise<std::string> setUp_;
  std::future<std::string> setUpResult_ = setUp_.get_future();
  std::thread thread_;
};

TEST(ManagementApiDeadline, ItAndTheConnectLimitHoldWhileTheNameIsResolved) {
  // Both requests at once, each with its own transport: one with a
  // scraper's deadline, one without but with a short connect limit. Without
  // the limits holding, each would wait the resolver's 30 s.
  const std::string address = makeUri("http://broker.test:15672", "q");
  FetchOutcome withDeadline = FetchFailure{{"not run"}};
  FetchOutcome withConnectLimit = FetchFailure{{"not run"}};
  std::promise<void> done;
  SilentNameServer nameServer([&] {
    std::thread deadlined([&] {
      DiagnosticLog log;
      ManagementTransport transport(log, directSettings());
      withDeadline = fetchBy(transport, address, deadlineIn(300ms));
    });
    TransportSettings settings = directSettings();
    settings.connectTimeout = 500ms;
    DiagnosticLog log;
    ManagementTransport transport(log, settings);
    withConnectLimit = fetch(address, "user", "kelvoq", &transport);
    deadlined.join();
    done.set_value();
  });
  if (const std::string failure = nameServer.failure(); !failure.empty()) {
    GTEST_SKIP() << "no private network namespace with a silent name server: " << failure;
  }
  // A generous bound on the test's own wait, far below the resolver's 30 s.
  ASSERT_EQ(done.get_future().wait_for(15s), std::future_status::ready)
      << "a request waited for the name server";

  EXPECT_EQ(reached(withDeadline), Reached::DeadlinePassed) << describe(withDeadline);
  ASSERT_FALSE(withDeadline);
  EXPECT_EQ(withDeadline.error().text.rfind(
                "Get \"" + address + "\": gave up waiting for the management API after 0.", 0),
            0u)
      << withDeadline.error().text;

  // The cause is libcurl's own: "Resolving timed out after 500 milliseconds".
  expectSendFailure(withConnectLimit, address, "...", "the connect limit");
  ASSERT_FALSE(withConnectLimit);
  EXPECT_NE(withConnectLimit.error().text.find("timed out"), std::string::npos)
      << withConnectLimit.error().text;
}

}  // namespace
