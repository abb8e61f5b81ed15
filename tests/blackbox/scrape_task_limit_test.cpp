// The exporter at its task limit (a pids control group of its own, as a
// service manager's task limit makes one): a scrape whose broker connection
// could be kept, but whose keeper thread cannot start, still answers, and
// the connection goes away with its handle; once the limit is lifted the
// next scrape starts the keeper and keeps its connection.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

const std::string kListing = R"({"items":[{"name":"q1","node":"n","consumers":3}]})";
const std::string kLine =
    "ecallmgr_fs_conferences_shared{conference_name=\"q1\", node_name=\"n\"} 3\n";

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A pids control group of its own, below this process's own group: in the
// version 1 "pids" hierarchy, or in the unified hierarchy when its root
// hands the pids controller down. Removed again when done.
class PidsGroup {
 public:
  // Null when this machine lets the test make none (no such hierarchy, or
  // not allowed).
  static std::unique_ptr<PidsGroup> make() {
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, options, rest;
    std::optional<std::string> v1, v2;
    while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
      if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) v1 = point;
      if (type == "cgroup2") v2 = point;
    }
    // Our own group in each hierarchy, from /proc/self/cgroup.
    std::ifstream own("/proc/self/cgroup");
    std::string line, v1Own, v2Own;
    while (std::getline(own, line)) {
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (("," + controllers + ",").find(",pids,") != std::string::npos) v1Own = path;
      if (line.rfind("0::", 0) == 0) v2Own = path;
    }
    const std::string name = "/tavrin-task-limit-" + std::to_string(::getpid());
    std::vector<std::string> candidates;
    if (v1) candidates.push_back(*v1 + (v1Own == "/" ? "" : v1Own));
    if (v2) candidates.push_back(*v2 + (v2Own == "/" ? "" : v2Own));
    for (const std::string& parent : candidates) {
      const std::string folder = parent + name;
      if (::mkdir(folder.c_str(), 0755) != 0) continue;
      if (::access((folder + "/pids.max").c_str(), W_OK) == 0) {
        return std::unique_ptr<PidsGroup>(new PidsGroup(parent, folder));
      }
      ::rmdir(folder.c_str());
    }
    return nullptr;
  }

  ~PidsGroup() {
    // Whatever still runs in it goes back to the parent; then it can go.
    std::istringstream procs(readFile(folder_ + "/cgroup.procs"));
    for (std::string pid; procs >> pid;) writeText(parent_ + "/cgroup.procs", pid);
    eventually([&] { return ::rmdir(folder_.c_str()) == 0; }, 5s);
  }

  bool add(pid_t pid) { return writeText(folder_ + "/cgroup.procs", std::to_string(pid)); }
  bool setMax(const std::string& value) { return writeText(folder_ + "/pids.max", value); }
  long current() const {
    const std::string text = readFile(folder_ + "/pids.current");
    return text.empty() ? -1 : std::stol(text);
  }

 private:
  PidsGroup(std::string parent, std::string folder)
      : parent_(std::move(parent)), folder_(std::move(folder)) {}

  std::string parent_;
  std::string folder_;
};

HttpAnswer scrape(int port) {
  RawConnection c(port);
  c.send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return parseAnswer(c.readAnswer(false, 30s));
}

TEST(ScrapeTaskLimit, AKeeperThatCannotStartLeavesNoConnectionAndStartsLater) {
  std::unique_ptr<PidsGroup> group = PidsGroup::make();
  if (!group) GTEST_SKIP() << "this machine lets the test make no pids control group";

  ScriptedPeer peer({PeerAnswer::ok(kListing)});
  const int port = freePort();
  Exporter exporter(
      {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", peer.url(), "-consumer", "q"},
      port);
  ASSERT_TRUE(group->add(exporter.pid()));
  // Once a greeting is answered, the connection that found the port open
  // has been taken before it; then every connection thread ends.
  {
    RawConnection greeting(port);
    greeting.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(parseAnswer(greeting.readAnswer()).statusLine, "HTTP/1.1 200 OK");
  }
  ASSERT_TRUE(eventually([&] { return threadsOf(exporter.pid()) == 1; }));
  // Room for the scrape's connection thread and no other.
  ASSERT_TRUE(group->setMax(std::to_string(group->current() + 1)));

  HttpAnswer limited = scrape(port);
  EXPECT_EQ(limited.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(limited.body, kLine);
  // No keeper, and the broker connection closed with its handle.
  EXPECT_TRUE(peer.waitUntil([](const ScriptedPeer& p) { return p.closedByClient() == 1; }));
  EXPECT_TRUE(eventually([&] { return threadsOf(exporter.pid()) == 1; }));

  ASSERT_TRUE(group->setMax("max"));
  for (int i = 0; i < 2; ++i) {
    HttpAnswer lifted = scrape(port);
    EXPECT_EQ(lifted.statusLine, "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(lifted.body, kLine) << i;
  }
  // The keeper runs now, and the second connection was kept for the third
  // scrape.
  EXPECT_TRUE(eventually([&] { return threadsOf(exporter.pid()) == 2; }));
  EXPECT_EQ(peer.connectionCount(), 2);
  EXPECT_EQ(peer.closedByClient(), 1);
  EXPECT_TRUE(exporter.running());
  EXPECT_EQ(exporter.standardOutput(), "");
}

// With RMQ_PROMETHEUS_URL each plugin is read on a thread of its own while
// the scrape reads the listing. At the task limit that thread cannot start:
// the plugin is read on the scrape's own thread instead, the scrape answers
// its lines, and no thread is left behind.
TEST(ScrapeTaskLimit, APluginReadWhoseThreadCannotStartIsMadeOnTheScrapesThread) {
  std::unique_ptr<PidsGroup> group = PidsGroup::make();
  if (!group) GTEST_SKIP() << "this machine lets the test make no pids control group";

  ScriptedPeer listing({PeerAnswer::ok(R"([{"name":"q1","node":"n","vhost":"/"}])")});
  ScriptedPeer plugin(
      {PeerAnswer::ok("rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"q1\"} 3\n"
                      "rabbitmq_identity_info{rabbitmq_node=\"n\"} 1\n")});
  const int port = freePort();
  Exporter exporter({"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", listing.url(),
                     "-consumer", "q"},
                    port, {{"RMQ_PROMETHEUS_URL", plugin.url()}});
  ASSERT_TRUE(group->add(exporter.pid()));
  {
    RawConnection greeting(port);
    greeting.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(parseAnswer(greeting.readAnswer()).statusLine, "HTTP/1.1 200 OK");
  }
  ASSERT_TRUE(eventually([&] { return threadsOf(exporter.pid()) == 1; }));
  // Room for the scrape's connection thread and no other.
  ASSERT_TRUE(group->setMax(std::to_string(group->current() + 1)));

  const HttpAnswer limited = scrape(port);
  EXPECT_EQ(limited.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(limited.body, kLine);
  EXPECT_EQ(listing.requestCount(), 1u);
  EXPECT_EQ(plugin.requestCount(), 1u);
  EXPECT_TRUE(eventually([&] { return threadsOf(exporter.pid()) == 1; }));
  EXPECT_TRUE(exporter.running());
}

}  // namespace
