// The whole scrape against the real peers that scripts/test starts: a
// RabbitMQ broker with its management plugin, a second broker node with the
// management plugin's statistics switched off, rsyslogd on /dev/log, and
// promtool to judge what the exporter serves and what Prometheus stores.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exporter_texts.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

std::string peerSetting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A peer the test needs: when `missing`, the test fails if scripts/test
// asked for every peer (TAVRIN_REQUIRE_PEERS=1), and is skipped otherwise,
// saying what it lacks.
#define REQUIRE_PEER(missing, what)                                     \
  do {                                                                  \
    if (missing) {                                                      \
      if (peerSetting("TAVRIN_REQUIRE_PEERS") == "1") FAIL() << (what); \
      GTEST_SKIP() << (what) << " (announced by scripts/test)";         \
    }                                                                   \
  } while (0)

#define REQUIRE_PEERS()                                                                      \
  REQUIRE_PEER(                                                                              \
      peerSetting("TAVRIN_BROKER_URL").empty() || peerSetting("TAVRIN_SYSLOG_FILE").empty(), \
      "the broker or the system-log daemon was not started")

// The second node, with the management plugin's statistics switched off.
#define REQUIRE_NODE_WITHOUT_STATISTICS()                        \
  REQUIRE_PEER(peerSetting("TAVRIN_NOSTATS_BROKER_URL").empty(), \
               "the broker node without statistics was not started")

// The Prometheus plugin of the node without statistics, whose counts the
// exporter takes with RMQ_PROMETHEUS_URL.
#define REQUIRE_PLUGIN_OF_NODE_WITHOUT_STATISTICS()                                 \
  do {                                                                              \
    REQUIRE_NODE_WITHOUT_STATISTICS();                                              \
    REQUIRE_PEER(peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL").empty(),       \
                 "the node without statistics has no Prometheus plugin announced"); \
  } while (0)

// A second node joined in one cluster with the node without statistics,
// with its own Prometheus plugin.
#define REQUIRE_CLUSTER()                                                  \
  do {                                                                     \
    REQUIRE_PLUGIN_OF_NODE_WITHOUT_STATISTICS();                           \
    REQUIRE_PEER(peerSetting("TAVRIN_BROKER2_URL").empty() ||              \
                     peerSetting("TAVRIN_BROKER2_PROMETHEUS_URL").empty(), \
                 "the cluster's second node was not started");             \
  } while (0)

// Where a broker node answers, as the environment announces it: variables
// named PREFIX_URL, PREFIX_USER, PREFIX_PASSWORD and PREFIX_AMQP_PORT.
struct Broker {
  std::string url;
  std::string user;
  std::string password;
  std::string amqpPort;
};

Broker announcedBroker(const std::string& prefix) {
  return {peerSetting((prefix + "_URL").c_str()), peerSetting((prefix + "_USER").c_str()),
          peerSetting((prefix + "_PASSWORD").c_str()),
          peerSetting((prefix + "_AMQP_PORT").c_str())};
}

Broker testBroker() {
  return announcedBroker("TAVRIN_BROKER");
}

// The consumers of one test, as amqp-consume processes, on one broker node
// and in one virtual host.
class Consumers {
 public:
  explicit Consumers(Broker broker = testBroker(), std::string vhost = "/")
      : broker_(std::move(broker)), vhost_(std::move(vhost)) {}
  ~Consumers() { stopAll(); }
  void declare(const std::string& queue, int count) {
    runProgram({"/usr/bin/amqp-declare-queue", "--server=127.0.0.1", "--port=" + broker_.amqpPort,
                "--vhost=" + vhost_, "--username=" + broker_.user, "--password=" + broker_.password,
                "-q", queue});
    consume(queue, count);
  }
  // Attaches `count` consumers to the existing queue `queue`.
  void consume(const std::string& queue, int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        std::string port = "--port=" + broker_.amqpPort;
        std::string vhost = "--vhost=" + vhost_;
        std::string user = "--username=" + broker_.user;
        std::string pass = "--password=" + broker_.password;
        ::execl("/usr/bin/amqp-consume", "amqp-consume", "--server=127.0.0.1", port.c_str(),
                vhost.c_str(), user.c_str(), pass.c_str(), "-q", queue.c_str(), "cat", nullptr);
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
  }
  void stopAll() {
    for (pid_t pid : pids_) ::kill(-pid, SIGTERM), ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  Broker broker_;
  std::string vhost_;
  std::vector<pid_t> pids_;
};

HttpAnswer scrape(int port, const std::string& method = "GET") {
  return parseAnswer(
      exchange(port, method + " /metrics HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\n\r\n", 30s));
}

// Scrapes until the body equals `expected` (the broker's statistics settle
// within a few seconds); gives back the last answer.
HttpAnswer scrapeUntil(int port, const std::string& expected) {
  HttpAnswer last;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    last = scrape(port);
    if (last.body == expected) break;
    std::this_thread::sleep_for(250ms);
  }
  return last;
}

std::string brokerNode() {
  std::string node = peerSetting("TAVRIN_BROKER_NODE");
  return node.empty() ? "tavrin-test@localhost" : node;
}

// Whole lines of the system-log file written by process `pid`, waiting a
// moment for the daemon to write them.
std::vector<std::string> systemLogLines(const std::string& tag, pid_t pid, std::size_t atLeast = 1,
                                        std::size_t from = 0) {
  const std::string marker = tag + "[" + std::to_string(pid) + "]: ";
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    lines.clear();
    std::string text = readFile(peerSetting("TAVRIN_SYSLOG_FILE"));
    std::size_t at = std::min(from, text.size());
    while (at < text.size()) {
      // The daemon may write a long line in several pieces: a line is
      // taken only once its line feed is there.
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = text.substr(at, end - at);
      if (line.find(marker) != std::string::npos) lines.push_back(line);
      at = end + 1;
    }
    if (lines.size() >= atLeast) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

// Where the system log's file ends now: lines written from here on are the
// ones of an exporter started after this, whatever process ids earlier runs
// of the tests had (the system reuses them).
std::size_t systemLogEnd() {
  return readFile(peerSetting("TAVRIN_SYSLOG_FILE")).size();
}

std::vector<std::string> exporterArgs(int port, const std::string& consumer,
                                      const Broker& broker = testBroker()) {
  return {"-listen-port", "127.0.0.1:" + std::to_string(port),
          "-url",         broker.url,
          "-username",    broker.user,
          "-consumer",    consumer};
}

TEST(ScrapeAgainstBroker, QueuesGiveExactLinesThatPromtoolAccepts) {
  REQUIRE_PEERS();
  Consumers consumers;
  consumers.declare("e2e-lines zero", 0);
  consumers.declare("e2e-lines one", 1);
  consumers.declare("e2e-lines \"two\"", 2);
  const int port = freePort();
  // The password comes from the environment, not the process list.
  Exporter exporter(exporterArgs(port, "e2e-lines"), port,
                    {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  // The listing is sorted by name; a quote in a name is escaped.
  const std::string expected = metricLine("e2e-lines \\\"two\\\"", brokerNode(), 2) +
                               metricLine("e2e-lines one", brokerNode(), 1) +
                               metricLine("e2e-lines zero", brokerNode(), 0);
  HttpAnswer answer = scrapeUntil(port, expected);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(answer.body, expected);
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(exporter.standardOutput(), "");

  // promtool reads the body as the monitoring server would: no parse error
  // (the only findings allowed are lint notes about the absent help text).
  const std::string bodyFile = std::filesystem::temp_directory_path() / "tavrin-e2e-metrics.txt";
  {
    FILE* f = std::fopen(bodyFile.c_str(), "wb");
    std::fwrite(answer.body.data(), 1, answer.body.size(), f);
    std::fclose(f);
  }
  auto check = runProgram({"/bin/sh", "-c", "promtool check metrics < " + bodyFile});
  std::remove(bodyFile.c_str());
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out << check.err;
  EXPECT_EQ(check.err.find("error"), std::string::npos) << check.err;
  EXPECT_EQ(check.out.find("error"), std::string::npos) << check.out;

  // HEAD runs the same scrape and sends no body.
  RawConnection head(port);
  head.send("HEAD /metrics HTTP/1.1\r\nHost: e2e\r\n\r\n");
  HttpAnswer headAnswer = parseAnswer(head.readAnswer(true), true);
  EXPECT_EQ(headAnswer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(headAnswer.header("Content-Length"), std::to_string(expected.size()));
}

TEST(ScrapeAgainstBroker, WrongPasswordAnswers500AndLogsTheStatus) {
  REQUIRE_PEERS();
  const int port = freePort();
  // The command line's password wins over the environment's.
  auto args = exporterArgs(port, "e2e-wrong");
  args.insert(args.end(), {"-password", "not-the-password"});
  const std::size_t logFrom = systemLogEnd();
  Exporter exporter(args, port, {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  HttpAnswer answer = scrape(port);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.header("Content-Length"), "0");
  auto lines = systemLogLines("tavrin-exporter", exporter.pid(), 1, logFrom);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("status 401"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("not-the-password"), std::string::npos) << lines[0];
  EXPECT_EQ(exporter.standardOutput(), "");
}

TEST(ScrapeAgainstBroker, TheSystemLogTagFollowsTheInvocationPath) {
  REQUIRE_PEERS();
  const std::string dir = std::filesystem::temp_directory_path() / "tavrin-e2e-tag";
  std::filesystem::create_directories(dir);
  const std::string link = dir + "/renamed-exporter";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(kExporterBinary, link);
  const int port = freePort();
  auto args = exporterArgs(port, "e2e-tag");
  args.insert(args.end(), {"-password", "wrong"});
  const std::size_t logFrom = systemLogEnd();
  Exporter exporter(args, port, {}, link);
  EXPECT_EQ(scrape(port).statusLine, "HTTP/1.1 500 Internal Server Error");
  auto lines = systemLogLines("renamed-exporter", exporter.pid(), 1, logFrom);
  EXPECT_EQ(lines.size(), 1u);
  std::filesystem::remove_all(dir);
}

// A filter of 9,000 bytes: the broker refuses the address with 414, and the
// line telling so, too long for the system log's default message size, is
// cut in the middle by the exporter and arrives whole, its status at its end,
// whatever the length of the tag.
TEST(ScrapeAgainstBroker, ALineTooLongForTheSystemLogArrivesWholeWithItsStatus) {
  REQUIRE_PEERS();
  const struct {
    std::string invokedAs;
    std::string tag;
  } cases[] = {{kExporterBinary, "tavrin-exporter"},
               {"/nowhere/" + std::string(300, 'T'), std::string(255, 'T')}};
  for (const auto& c : cases) {
    const int port = freePort();
    const std::size_t logFrom = systemLogEnd();
    Exporter exporter(exporterArgs(port, std::string(9000, 'a')), port,
                      {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}}, c.invokedAs);
    EXPECT_EQ(scrape(port).statusLine, "HTTP/1.1 500 Internal Server Error");
    const std::vector<std::string> lines = systemLogLines(c.tag, exporter.pid(), 1, logFrom);
    ASSERT_EQ(lines.size(), 1u) << c.tag.size();
    const std::string& line = lines[0];
    // The daemon keeps the frame without its final line feed.
    EXPECT_LE(line.size() + 1, 8096u) << c.tag.size();
    EXPECT_TRUE(line.starts_with("<190>")) << line.substr(0, 40);
    EXPECT_NE(line.find("]: "), std::string::npos);
    EXPECT_NE(line.find("/api/queues?page=1&name=aaaa"), std::string::npos);
    EXPECT_NE(line.find("aaaa [cut, "), std::string::npos);
    EXPECT_TRUE(line.ends_with("aaaa\": management API answered status 414"))
        << line.substr(line.size() - std::min<std::size_t>(line.size(), 80));
  }
}

TEST(ScrapeAgainstBroker, BrokerGoneAnswers500ThenLinesAgainWhenBack) {
  REQUIRE_PEERS();
  const std::string brokerDir = peerSetting("TAVRIN_PEERS_DIR") + "/broker";
  const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/scripts/lib/broker.sh";
  const auto brokerScript = [&](const std::string& function, std::chrono::seconds limit) {
    return runProgram(
        {"/bin/bash", "-c", "source '" + script + "' && " + function + " '" + brokerDir + "'"}, {},
        limit);
  };
  Consumers consumers;
  consumers.declare("e2e-restart", 1);
  const int port = freePort();
  const std::size_t logFrom = systemLogEnd();
  Exporter exporter(exporterArgs(port, "e2e-restart"), port,
                    {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  const std::string expected = metricLine("e2e-restart", brokerNode(), 1);
  ASSERT_EQ(scrapeUntil(port, expected).body, expected);
  // Scrapes before the broker's statistics reached the fresh queue failed,
  // each with its line.
  const std::size_t before = systemLogLines("tavrin-exporter", exporter.pid(), 0, logFrom).size();

  consumers.stopAll();
  auto paused = brokerScript("broker_pause", 60s);
  // The broker comes back whatever happens below: the later tests need it.
  struct Resume {
    std::function<RunResult()> run;
    bool done = false;
    ~Resume() {
      if (!done) run();
    }
  } resume{[&] { return brokerScript("broker_resume", 180s); }};
  ASSERT_EQ(paused.status, 0) << paused.err;
  HttpAnswer gone = scrape(port);
  EXPECT_EQ(gone.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(gone.body, "");
  auto lines = systemLogLines("tavrin-exporter", exporter.pid(), before + 1, logFrom);
  ASSERT_EQ(lines.size(), before + 1);
  const std::string address =
      peerSetting("TAVRIN_BROKER_URL") + "/api/queues?page=1&name=e2e-restart";
  EXPECT_NE(lines.back().find("Get \"" + address + "\": "), std::string::npos) << lines.back();

  resume.done = true;
  auto resumed = resume.run();
  ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
  consumers.declare("e2e-restart", 1);
  EXPECT_EQ(scrapeUntil(port, expected).body, expected);
  EXPECT_TRUE(exporter.running());
}

// Queues declared over the management API itself (a few ms each, where
// an AMQP client process per queue takes far longer), deleted again at the
// end of the test.
class ApiQueues {
 public:
  // `names` and `vhost` as they go into the address, percent-encoded.
  explicit ApiQueues(std::vector<std::string> names, Broker broker = testBroker(),
                     std::string vhost = "%2F")
      : names_(std::move(names)), broker_(std::move(broker)), vhost_(std::move(vhost)) {
    const std::string codes = run("PUT");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), static_cast<long>(names_.size()));
    EXPECT_EQ(codes.find_first_not_of("201\n"), std::string::npos) << codes;
  }
  ~ApiQueues() { run("DELETE"); }

 private:
  // One curl process for every queue, over one keep-alive connection;
  // gives the answers' status codes, one a line.
  std::string run(const std::string& method) {
    const std::string config = std::filesystem::temp_directory_path() /
                               ("tavrin-e2e-queues-" + std::to_string(::getpid()) + ".conf");
    {
      std::ofstream out(config);
      out << "user = \"" << broker_.user << ":" << broker_.password << "\"\n";
      for (const std::string& name : names_) {
        out << "url = \"" << broker_.url << "/api/queues/" << vhost_ << "/" << name
            << "\"\noutput = \"/dev/null\"\n";
      }
    }
    const RunResult result =
        runProgram({"/usr/bin/curl", "-sS", "-K", config, "-X", method, "-H",
                    "content-type: application/json", "-d", "{}", "-w", "%{http_code}\\n"},
                   {}, 120s);
    std::remove(config.c_str());
    return result.out;
  }

  std::vector<std::string> names_;
  Broker broker_;
  std::string vhost_;
};

// A request to a management API address, straight from the broker; gives
// the answer's body, followed by its status code on a line of its own.
std::string brokerCall(const Broker& broker, const std::string& method,
                       const std::string& pathAndQuery, const std::string& body = "") {
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-sS",
                                   "-u",
                                   broker.user + ":" + broker.password,
                                   "-X",
                                   method,
                                   "-w",
                                   "\n%{http_code}",
                                   broker.url + pathAndQuery};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body});
  return runProgram(argv).out;
}

// A virtual host of the broker that its user may use, deleted again when
// the test ends.
class TemporaryVhost {
 public:
  TemporaryVhost(const Broker& broker, std::string name) : broker_(broker), name_(std::move(name)) {
    made_ = brokerCall(broker_, "PUT", "/api/vhosts/" + name_, "{}").find("\n20") !=
                std::string::npos &&
            brokerCall(broker_, "PUT", "/api/permissions/" + name_ + "/" + broker_.user,
                       R"({"configure":".*","write":".*","read":".*"})")
                    .find("\n20") != std::string::npos;
  }
  ~TemporaryVhost() { brokerCall(broker_, "DELETE", "/api/vhosts/" + name_); }
  TemporaryVhost(const TemporaryVhost&) = delete;
  TemporaryVhost& operator=(const TemporaryVhost&) = delete;

  // The broker made it and gave its user every right in it.
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

 private:
  const Broker& broker_;
  std::string name_;
  bool made_ = false;
};

// GET of a management API address, straight from the broker.
std::string brokerGet(const std::string& pathAndQuery, const Broker& broker = testBroker()) {
  const std::string answer = brokerCall(broker, "GET", pathAndQuery);
  return answer.substr(0, answer.rfind('\n'));
}

// The number after "member": in a JSON text; -1 when absent.
long long numberMember(const std::string& json, const std::string& member) {
  const std::size_t at = json.find("\"" + member + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(json.substr(at + member.size() + 3));
}

// The promtool verdict on a scrape body; empty when it finds no error.
std::string promtoolErrors(const std::string& body) {
  const std::string bodyFile = std::filesystem::temp_directory_path() /
                               ("tavrin-e2e-metrics-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(bodyFile, std::ios::binary);
    out << body;
  }
  auto check = runProgram({"/bin/sh", "-c", "promtool check metrics < " + bodyFile});
  std::remove(bodyFile.c_str());
  // The only findings allowed are lint notes about the absent help text.
  const bool ok = (check.status == 0 || check.status == 3) &&
                  check.err.find("error") == std::string::npos &&
                  check.out.find("error") == std::string::npos;
  return ok ? std::string() : check.out + check.err;
}

TEST(ScrapeAgainstBroker, EveryMatchingQueueOfAListingOfSeveralPages) {
  REQUIRE_PEERS();
  // 250 queues match: the broker's default page of 100 holds fewer.
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "e2e-paged-%03d", i);
    names.push_back(name);
  }
  ApiQueues queues(names);
  const std::string firstPage = brokerGet("/api/queues?page=1&name=e2e-paged");
  ASSERT_EQ(numberMember(firstPage, "filtered_count"), 250) << firstPage.substr(0, 300);
  EXPECT_EQ(numberMember(firstPage, "page_count"), 3);

  const int port = freePort();
  Exporter exporter(exporterArgs(port, "e2e-paged"), port,
                    {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  // In the broker's order (by name), each queue once, with no consumers.
  std::string expected;
  for (const std::string& name : names) expected += metricLine(name, brokerNode(), 0);
  const HttpAnswer answer = scrapeUntil(port, expected);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 250);
  EXPECT_TRUE(answer.body == expected) << answer.body.substr(0, 500);
  EXPECT_EQ(promtoolErrors(answer.body), "");
  EXPECT_EQ(exporter.standardOutput(), "");

  // 100 of them match "e2e-paged-1": one page, which the first request
  // reads whole (that it is the only request is shown with a scripted
  // broker, which counts them).
  const std::string hundred = brokerGet("/api/queues?page=1&name=e2e-paged-1");
  EXPECT_EQ(numberMember(hundred, "filtered_count"), 100);
  EXPECT_EQ(numberMember(hundred, "page_count"), 1);
  const int port100 = freePort();
  Exporter exporter100(exporterArgs(port100, "e2e-paged-1"), port100,
                       {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  std::string expected100;
  for (int i = 100; i < 200; ++i) expected100 += metricLine(names[i], brokerNode(), 0);
  EXPECT_TRUE(scrapeUntil(port100, expected100).body == expected100);
}

// A + in the filter reaches the broker as a + (sent %2B), and a space as a
// space (sent %20): each filter lists exactly its own queue. A raw + would
// be read as a space, and the scrape would serve the other queue.
TEST(ScrapeAgainstBroker, APlusOrASpaceInTheFilterListsExactlyItsQueue) {
  REQUIRE_PEERS();
  ApiQueues queues({"i23-scrape-tq%20a", "i23-scrape-tq%2Ba"});
  for (const std::string consumer : {"i23-scrape-tq+a", "i23-scrape-tq a"}) {
    SCOPED_TRACE(consumer);
    const int port = freePort();
    Exporter exporter(exporterArgs(port, consumer), port,
                      {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
    const std::string expected = metricLine(consumer, brokerNode(), 0);
    const HttpAnswer answer = scrapeUntil(port, expected);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, expected);
  }
}

// A broker whose management plugin keeps no statistics lists its queues
// without consumer counts: the scrape fails with one line telling the
// operator what to check, and never serves a count of 0 for a queue that has
// consumers.
TEST(ScrapeAgainstBroker, StatisticsSwitchedOffFailTheScrapeWithOneLine) {
  REQUIRE_PEERS();
  REQUIRE_NODE_WITHOUT_STATISTICS();
  const Broker broker = announcedBroker("TAVRIN_NOSTATS_BROKER");
  Consumers consumers(broker);
  consumers.declare("e2e-nostats-a", 2);
  consumers.declare("e2e-nostats-b", 0);
  // The broker lists both queues, without a count.
  const std::string listed = brokerGet("/api/queues?page=1&name=e2e-nostats", broker);
  ASSERT_EQ(numberMember(listed, "filtered_count"), 2) << listed.substr(0, 300);
  ASSERT_EQ(listed.find("\"consumers\""), std::string::npos) << listed.substr(0, 300);

  const int port = freePort();
  const std::size_t logFrom = systemLogEnd();
  Exporter exporter(exporterArgs(port, "e2e-nostats", broker), port,
                    {{"RMQ_PASSWORD", broker.password}});
  const HttpAnswer answer = scrape(port);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.body, "");
  const std::vector<std::string> lines =
      systemLogLines("tavrin-exporter", exporter.pid(), 1, logFrom);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Get \"" + broker.url +
                          "/api/queues?page=1&name=e2e-nostats\": none of the 2 queues listed "
                          "has a consumer count; are the management plugin's statistics "
                          "switched off (management_agent.disable_metrics_collector; try "
                          "RMQ_PROMETHEUS_URL=auto, which takes the counts from each node's "
                          "Prometheus plugin), "
                          "or were the queues declared a moment ago?"),
            std::string::npos)
      << lines[0];
  // Later scrapes, after the broker's statistics interval, fail the same.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    const HttpAnswer again = scrape(port);
    EXPECT_EQ(again.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(again.body.find("} 0"), std::string::npos) << again.body;
  }
  EXPECT_EQ(exporter.standardOutput(), "");
}

// The plugin address of every node of the broker without statistics: its
// own, and its cluster's second node's when one is announced.
std::string pluginsOfNodeWithoutStatistics() {
  std::string plugins = peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL");
  if (!peerSetting("TAVRIN_BROKER2_PROMETHEUS_URL").empty()) {
    plugins += "," + peerSetting("TAVRIN_BROKER2_PROMETHEUS_URL");
  }
  return plugins;
}

std::string nodeWithoutStatistics() {
  const std::string node = peerSetting("TAVRIN_NOSTATS_BROKER_NODE");
  return node.empty() ? "tavrin-nostats@localhost" : node;
}

// The exporter pointed at `broker` for `consumer`, its counts from the
// plugins `plugins` names (RMQ_PROMETHEUS_URL).
// The cluster's second node, joined to `first`; the cluster's user is the
// first node's.
Broker clusterSecondNode(const Broker& first) {
  return {peerSetting("TAVRIN_BROKER2_URL"), first.user, first.password,
          peerSetting("TAVRIN_BROKER2_AMQP_PORT")};
}

std::unique_ptr<Exporter> pluginExporter(const Broker& broker, const std::string& consumer,
                                         const std::string& plugins) {
  const int port = freePort();
  return std::make_unique<Exporter>(
      exporterArgs(port, consumer, broker), port,
      std::map<std::string, std::string>{{"RMQ_PASSWORD", broker.password},
                                         {"RMQ_PROMETHEUS_URL", plugins}});
}

// The broker's statistics off, its Prometheus plugin on: with the plugin's
// address in RMQ_PROMETHEUS_URL the scrape serves the true counts, 2 and 0;
// a queue that the plugin's answer lacks (here taken out of the real answer
// on its way) gives no line.
TEST(ScrapeAgainstBroker, StatisticsOffCountsFromThePrometheusPlugin) {
  REQUIRE_PEERS();
  REQUIRE_PLUGIN_OF_NODE_WITHOUT_STATISTICS();
  const Broker broker = announcedBroker("TAVRIN_NOSTATS_BROKER");
  const std::string plugin = peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL");
  Consumers consumers(broker);
  consumers.declare("e2e-plugin-a", 2);
  consumers.declare("e2e-plugin-b", 0);

  auto exporter = pluginExporter(broker, "e2e-plugin", plugin);
  const std::string node = nodeWithoutStatistics();
  const std::string expected =
      metricLine("e2e-plugin-a", node, 2) + metricLine("e2e-plugin-b", node, 0);
  // The plugin counts a consumer once its queue's statistics timer has run.
  const HttpAnswer answer = scrapeUntil(exporter->port(), expected);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(answer.body, expected);
  EXPECT_EQ(promtoolErrors(answer.body), "");
  EXPECT_EQ(exporter->standardOutput(), "");

  // The real plugin's answer, without the line of e2e-plugin-b.
  ScriptedPeer lacking([&](const PeerRequest& request) {
    const RunResult real = runProgram({"/usr/bin/curl", "-sS", plugin + request.target});
    std::string body;
    std::size_t at = 0;
    while (at < real.out.size()) {
      std::size_t end = real.out.find('\n', at);
      if (end == std::string::npos) end = real.out.size() - 1;
      const std::string line = real.out.substr(at, end + 1 - at);
      if (line.find("queue=\"e2e-plugin-b\"") == std::string::npos) body += line;
      at = end + 1;
    }
    PeerAnswer answer = PeerAnswer::ok(body);
    answer.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
    return answer;
  });
  auto withoutB = pluginExporter(broker, "e2e-plugin", lacking.url());
  const HttpAnswer partial = scrape(withoutB->port());
  EXPECT_EQ(partial.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(partial.body, metricLine("e2e-plugin-a", node, 2));
}

// Percent-encoded for an address's path: every byte but the unreserved.
std::string pathEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// With the setting, the exporter reads the broker's unpaged listing, which
// the broker does not filter, and filters it with the broker's own rule.
// Proved against the broker's own filter on a table of names (letter case,
// spaces, +, characters of regular expressions and percent escapes, bytes
// beyond ASCII that the broker lowers as Latin-1): for each filter, the
// lines of an exporter filtering itself equal, byte for byte, those of one
// whose filter the broker applies (a page_size in the filter leaves the
// filtering to the broker's paged listing).
TEST(ScrapeAgainstBroker, TheExportersNameFilterKeepsWhatTheBrokersKeeps) {
  REQUIRE_PEERS();
  REQUIRE_PLUGIN_OF_NODE_WITHOUT_STATISTICS();
  const Broker broker = announcedBroker("TAVRIN_NOSTATS_BROKER");
  const std::string plugin = peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL");
  // Broad filters keep queues of every node of the cluster.
  const std::string plugins = pluginsOfNodeWithoutStatistics();
  const TemporaryVhost space(broker, "e2e-filter");
  ASSERT_TRUE(space.made());
  const std::string& vhost = space.name();
  const std::vector<std::string> names = {
      "conf",
      "CONF",
      "Conf_Room",
      "xconfx",
      "caf\xC3\xA9",
      "CAF\xC3\x89",
      "\xC3\x84-up",
      "\xC3\xA4-low",
      "\xC3\x83-atilde",
      "\xE3\x83\x83-katakana",
      "\xE3\xA9\x80-cjk",
      "stra\xC3\x9F"
      "e",
      "STRASSE",
      "\xCE\xA3-upper",
      "\xCF\x83-lower",
      "\xC4\xB0stanbul",
      "istanbul",
      "conf room",
      "conf+room",
      "conf%20room",
      "conf%room",
      "100%",
      "a.b",
      "axb",
      "a*b",
      "[ab]",
      "^start",
      "end$",
      "back\\slash",
      "pi|pe",
      "a&b",
      "a=b",
      "quo\"te",
      "tab\tin",
      "conf\xF0\x9F\x8E\x89",
  };
  std::vector<std::string> encoded;
  for (const std::string& name : names) encoded.push_back(pathEncoded(name));
  ApiQueues queues(encoded, broker, vhost);
  // Wait until the plugin counts every one of them.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string answer =
            runProgram(
                {"/usr/bin/curl", "-sS", plugin + "/metrics/detailed?family=queue_consumer_count"})
                .out;
        std::size_t found = 0;
        for (std::size_t at = answer.find("{vhost=\"" + vhost + "\","); at != std::string::npos;
             at = answer.find("{vhost=\"" + vhost + "\",", at + 1)) {
          ++found;
        }
        return found == names.size();
      },
      60s));

  const std::vector<std::string> filters = {
      "conf",
      "CONF",
      "cOnF",
      "ConF_r",
      "\xC3\xA9",
      "%C3%A9",
      "%A9",
      "\xC3\x89",
      "%C3%89",
      "caf\xC3\xA9",
      "\xC3\xA4",
      "\xC3\x84",
      "\xC3\x83",
      "\xC3\xA3",
      "\xC3\x9F",
      "SS",
      "STRA\xC3\x9F"
      "E",
      "\xCE\xA3",
      "\xCF\x83",
      "\xC4\xB0",
      "i",
      "I",
      "%C3",
      "%E3",
      "%FF",
      "conf%20room",
      "conf+room",
      "conf%2Broom",
      "conf%25room",
      "%25",
      "100%25",
      "a.b",
      ".",
      "*",
      "[ab]",
      "^",
      "$",
      "\\",
      "%5C",
      "|",
      "",
      "%F0%9F%8E%89",
      "a%26b",
      "a=b",
      "quo\"te",
      "tab%09",
      "_",
      "na",
      "e&sort=name",
      "r&sort_reverse=true",
  };
  std::size_t withLines = 0;
  for (const std::string& filter : filters) {
    SCOPED_TRACE(filter);
    auto local = pluginExporter(broker, filter, plugins);
    auto paged = pluginExporter(broker, filter + "&page_size=500", plugins);
    const HttpAnswer ours = scrape(local->port());
    const HttpAnswer brokers = scrape(paged->port());
    EXPECT_EQ(ours.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(brokers.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(ours.body == brokers.body) << "ours:\n"
                                           << ours.body << "the broker's:\n"
                                           << brokers.body;
    withLines += !ours.body.empty();
  }
  EXPECT_GT(withLines, filters.size() / 2);
  // Two of the broker's quirks, for the record: a lowered lead byte meets
  // another character's ("é" keeps "㩀-cjk"), and letters beyond ASCII keep
  // their case ("É" does not keep "café").
  const std::string node = nodeWithoutStatistics();
  auto acute = pluginExporter(broker, "\xC3\xA9", plugins);
  const std::string acuteLines = scrape(acute->port()).body;
  EXPECT_NE(acuteLines.find(metricLine("\xE3\xA9\x80-cjk", node, 0)), std::string::npos);
  EXPECT_NE(acuteLines.find(metricLine("caf\xC3\xA9", node, 0)), std::string::npos);
  auto capital = pluginExporter(broker, "\xC3\x89", plugins);
  const std::string capitalLines = scrape(capital->port()).body;
  EXPECT_NE(capitalLines.find(metricLine("CAF\xC3\x89", node, 0)), std::string::npos);
  EXPECT_EQ(capitalLines.find(metricLine("caf\xC3\xA9", node, 0)), std::string::npos);
}

// Two broker nodes in one cluster, statistics off on both, each with its
// Prometheus plugin: classic queues on each node and a quorum queue led by
// the second, with consumers. With both plugin addresses every queue has
// its true count and its own node; with the first's alone, the scrape
// fails naming the second node.
TEST(ScrapeAgainstBroker, EachNodesPluginCountsItsOwnQueuesOfACluster) {
  REQUIRE_PEERS();
  REQUIRE_CLUSTER();
  const Broker first = announcedBroker("TAVRIN_NOSTATS_BROKER");
  const Broker second = clusterSecondNode(first);
  const std::string firstNode = nodeWithoutStatistics();
  const std::string secondNode = peerSetting("TAVRIN_BROKER2_NODE");
  ASSERT_FALSE(secondNode.empty());
  Consumers onFirst(first);
  onFirst.declare("e2e-cluster-a1", 2);
  Consumers onSecond(second);
  onSecond.declare("e2e-cluster-b1", 1);
  onSecond.declare("e2e-cluster-b2", 0);
  // A quorum queue declared through the second node's management API is led
  // by that node; listed without statistics, it names its leader, no node.
  ASSERT_NE(brokerCall(second, "PUT", "/api/queues/%2F/e2e-cluster-q",
                       R"({"durable":true,"arguments":{"x-queue-type":"quorum"}})")
                .find("\n20"),
            std::string::npos);
  struct DropQueue {
    const Broker& broker;
    ~DropQueue() { brokerCall(broker, "DELETE", "/api/queues/%2F/e2e-cluster-q"); }
  } dropQueue{second};
  onSecond.consume("e2e-cluster-q", 3);
  const std::string leader = brokerGet("/api/queues/%2F/e2e-cluster-q", first);
  EXPECT_NE(leader.find("\"leader\":\"" + secondNode + "\""), std::string::npos) << leader;

  const std::string both = peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL") + "," +
                           peerSetting("TAVRIN_BROKER2_PROMETHEUS_URL");
  auto exporter = pluginExporter(first, "e2e-cluster", both);
  const std::string expected =
      metricLine("e2e-cluster-a1", firstNode, 2) + metricLine("e2e-cluster-b1", secondNode, 1) +
      metricLine("e2e-cluster-b2", secondNode, 0) + metricLine("e2e-cluster-q", secondNode, 3);
  // A quorum queue's count shows once its leader's tick has run: up to ten
  // seconds on a busy machine.
  const HttpAnswer answer = scrapeUntil(exporter->port(), expected);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(promtoolErrors(answer.body), "");

  const std::size_t logFrom = systemLogEnd();
  auto oneAddress =
      pluginExporter(first, "e2e-cluster", peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL"));
  const HttpAnswer lacking = scrape(oneAddress->port());
  EXPECT_EQ(lacking.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(lacking.body, "");
  const std::vector<std::string> lines =
      systemLogLines("tavrin-exporter", oneAddress->pid(), 1, logFrom);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("RMQ_PROMETHEUS_URL lacks the plugin address of node \"" + secondNode +
                          "\", which holds 3 of the 4 queues listed; give the Prometheus plugin "
                          "address of every node of the cluster"),
            std::string::npos)
      << lines[0];
}

// RMQ_PROMETHEUS_URL=auto against the broker whose statistics are on: its
// overview lists its plugin's listener (bound to 127.0.0.1, as socket_opts
// says), and the exporter reads the count of each queue there. A queue
// declared once the exporter runs is counted by a later scrape, with
// nothing restarted.
TEST(ScrapeAgainstBroker, AutoReadsThePluginTheOverviewLists) {
  REQUIRE_PEERS();
  REQUIRE_PEER(peerSetting("TAVRIN_BROKER_PROMETHEUS_URL").empty(),
               "the broker's Prometheus plugin was not enabled");
  const Broker broker = testBroker();
  const std::string node = brokerNode();
  const std::string listed = brokerGet("/api/overview?columns=listeners", broker);
  EXPECT_NE(listed.find(R"("protocol":"http/prometheus")"), std::string::npos) << listed;
  // None of them is left from an earlier run, or after this one.
  struct DropQueues {
    const Broker& broker;
    void operator()() const {
      for (const char* queue : {"e2e-auto-1", "e2e-auto-2"}) {
        brokerCall(broker, "DELETE", std::string("/api/queues/%2F/") + queue);
      }
    }
    ~DropQueues() { (*this)(); }
  } dropQueues{broker};
  dropQueues();
  Consumers consumers(broker);
  consumers.declare("e2e-auto-1", 2);

  auto exporter = pluginExporter(broker, "e2e-auto", "auto");
  const std::string before = metricLine("e2e-auto-1", node, 2);
  const HttpAnswer answer = scrapeUntil(exporter->port(), before);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(answer.body, before);
  EXPECT_EQ(promtoolErrors(answer.body), "");

  consumers.declare("e2e-auto-2", 1);
  const std::string after = before + metricLine("e2e-auto-2", node, 1);
  const HttpAnswer later = scrapeUntil(exporter->port(), after);
  EXPECT_EQ(later.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(later.body, after);
  EXPECT_EQ(exporter->standardOutput(), "");
}

// RMQ_PROMETHEUS_URL=auto against the cluster whose statistics are off: the
// broker lists no listeners then (its overview says "disable_stats"), so
// the exporter takes the running nodes from its node listing and each
// node's plugin at the plugin's own port, 15692; the test cluster's plugins
// listen elsewhere, and the scrape fails naming the address it made.
TEST(ScrapeAgainstBroker, AutoWithTheStatisticsOffReadsEachRunningNodeAtTheDefaultPort) {
  REQUIRE_PEERS();
  REQUIRE_CLUSTER();
  const Broker first = announcedBroker("TAVRIN_NOSTATS_BROKER");
  const std::string overview =
      brokerGet("/api/overview?columns=node,listeners,disable_stats", first);
  EXPECT_EQ(overview.find("listeners"), std::string::npos) << overview;
  EXPECT_NE(overview.find(R"("disable_stats":true)"), std::string::npos) << overview;
  Consumers consumers(first);
  consumers.declare("e2e-auto-off", 1);
  struct DropQueue {
    const Broker& broker;
    ~DropQueue() { brokerCall(broker, "DELETE", "/api/queues/%2F/e2e-auto-off"); }
  } dropQueue{first};

  const std::size_t logFrom = systemLogEnd();
  auto exporter = pluginExporter(first, "e2e-auto-off", "auto");
  const HttpAnswer answer = scrape(exporter->port());
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  const std::vector<std::string> lines =
      systemLogLines("tavrin-exporter", exporter->pid(), 1, logFrom);
  ASSERT_EQ(lines.size(), 1u);
  // The first node of the broker's node listing that fails: the one -url
  // reaches, at the -url host, or the other, at the host of its name.
  const std::string path = ":15692/metrics/detailed?family=queue_consumer_count\": ";
  EXPECT_TRUE(lines[0].find(" Get \"http://127.0.0.1" + path) != std::string::npos ||
              lines[0].find(" Get \"http://localhost" + path) != std::string::npos)
      << lines[0];
}

// A virtual host deleted with its queue on the first node and declared
// again with the queue on the second: the first node's plugin keeps the old
// queue's series for a while (about 100 s on 3.10), under the same virtual
// host and name. Only the second node's answer counts the live queue: no
// scrape serves the old queue's count, and the live one's line comes.
TEST(ScrapeAgainstBroker, AQueueTakesItsCountFromItsOwnNodesPluginOnly) {
  REQUIRE_PEERS();
  REQUIRE_CLUSTER();
  const Broker first = announcedBroker("TAVRIN_NOSTATS_BROKER");
  const Broker second = clusterSecondNode(first);
  const std::string firstNode = nodeWithoutStatistics();
  const std::string secondNode = peerSetting("TAVRIN_BROKER2_NODE");
  const std::string both = peerSetting("TAVRIN_NOSTATS_BROKER_PROMETHEUS_URL") + "," +
                           peerSetting("TAVRIN_BROKER2_PROMETHEUS_URL");
  auto exporter = pluginExporter(first, "e2e-moved", both);
  {
    const TemporaryVhost space(first, "e2e-moved-vh");
    ASSERT_TRUE(space.made());
    Consumers onFirst(first, space.name());
    onFirst.declare("e2e-moved-q", 2);
    const HttpAnswer before =
        scrapeUntil(exporter->port(), metricLine("e2e-moved-q", firstNode, 2));
    ASSERT_EQ(before.body, metricLine("e2e-moved-q", firstNode, 2));
  }
  const TemporaryVhost again(first, "e2e-moved-vh");
  ASSERT_TRUE(again.made());
  Consumers onSecond(second, again.name());
  onSecond.declare("e2e-moved-q", 0);
  const std::string expected = metricLine("e2e-moved-q", secondNode, 0);
  const auto until = std::chrono::steady_clock::now() + 60s;
  HttpAnswer answer;
  while (std::chrono::steady_clock::now() < until) {
    answer = scrape(exporter->port());
    // Before the second node's tick the queue has no count (500: not one
    // queue listed has one); never the first node's 2.
    EXPECT_EQ(answer.body.find("e2e-moved-q\", node_name=\"" + secondNode + "\"} 2"),
              std::string::npos)
        << answer.body;
    if (answer.body == expected) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, expected);
}

// The promtool verdict on what Prometheus stores of a scrape body: the body
// is imported as samples (at one time) into a fresh time-series database,
// and the series read back, one a line, with their values.
std::vector<std::string> storedSeries(const std::string& body) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavrin-e2e-tsdb-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data" / "wal");
  {
    // The import reads OpenMetrics: labels joined by a comma alone, a time
    // on each sample, and an end marker.
    std::ofstream out(dir / "samples.om", std::ios::binary);
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      std::string line = body.substr(at, end - at);
      for (const char* label : {"\", node_name=", "\", vhost="}) {
        const std::size_t sep = line.find(label);
        if (sep != std::string::npos) line.erase(sep + 2, 1);
      }
      out << line << " 1700000000\n";
      at = end + 1;
    }
    out << "# EOF\n";
  }
  std::vector<std::string> series;
  const RunResult imported =
      runProgram({"/usr/bin/promtool", "tsdb", "create-blocks-from", "openmetrics",
                  (dir / "samples.om").string(), (dir / "data").string()},
                 {}, 60s);
  if (imported.status != 0) {
    series.push_back("import failed: " + imported.out + imported.err);
  } else {
    const RunResult dumped =
        runProgram({"/usr/bin/promtool", "tsdb", "dump", (dir / "data").string()}, {}, 60s);
    std::size_t at = 0;
    while (at < dumped.out.size()) {
      const std::size_t end = dumped.out.find('\n', at);
      series.push_back(dumped.out.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  std::filesystem::remove_all(dir);
  return series;
}

// The same queue name in two virtual hosts of one node: two lines that
// differ in their vhost label, so that Prometheus stores both counts; a
// queue whose name is its own keeps its two labels.
TEST(ScrapeAgainstBroker, OneNameInTwoVirtualHostsGivesTwoSeries) {
  REQUIRE_PEERS();
  const Broker broker = testBroker();
  const TemporaryVhost space(broker, "e2e-other");
  ASSERT_TRUE(space.made());
  const std::string& vhost = space.name();
  Consumers inDefault(broker);
  inDefault.declare("e2e-vhosts", 1);
  inDefault.declare("e2e-vhosts-solo", 0);
  Consumers inOther(broker, vhost);
  inOther.declare("e2e-vhosts", 2);

  const int port = freePort();
  Exporter exporter(exporterArgs(port, "e2e-vhosts"), port, {{"RMQ_PASSWORD", broker.password}});
  // The broker lists by virtual host, then by name.
  const std::string node = brokerNode();
  const auto withVhost = [&](const std::string& vhostLabel, int consumers) {
    return metricLine("e2e-vhosts", node, consumers, vhostLabel);
  };
  const std::string expected =
      withVhost("/", 1) + metricLine("e2e-vhosts-solo", node, 0) + withVhost(vhost, 2);
  const HttpAnswer answer = scrapeUntil(port, expected);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(answer.body, expected);
  EXPECT_EQ(promtoolErrors(answer.body), "");
  EXPECT_EQ(exporter.standardOutput(), "");

  // Prometheus keeps three series, each with its own count.
  const std::string stored =
      "{__name__=\"ecallmgr_fs_conferences_shared\", conference_name=\"e2e-vhosts";
  EXPECT_EQ(storedSeries(answer.body),
            (std::vector<std::string>{
                stored + "\", node_name=\"" + node + "\", vhost=\"/\"} 1 1700000000000",
                stored + "\", node_name=\"" + node + "\", vhost=\"e2e-other\"} 2 1700000000000",
                stored + "-solo\", node_name=\"" + node + "\"} 0 1700000000000",
            }));
}

}  // namespace
