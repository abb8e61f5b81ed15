// The whole scrape against the real peers that scripts/test starts: a
// RabbitMQ broker with its management plugin, rsyslogd on /dev/log, and
// promtool to judge what the exporter serves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

std::string peerSetting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

#define REQUIRE_PEERS()                                                                          \
  do {                                                                                           \
    if (peerSetting("TAVRIN_BROKER_URL").empty() || peerSetting("TAVRIN_SYSLOG_FILE").empty()) { \
      if (peerSetting("TAVRIN_REQUIRE_PEERS") == "1")                                            \
        FAIL() << "the broker or the system-log daemon was not started";                         \
      GTEST_SKIP() << "no broker or system-log daemon announced (run scripts/test)";             \
    }                                                                                            \
  } while (0)

// The consumers of one test, as amqp-consume processes.
class Consumers {
 public:
  ~Consumers() { stopAll(); }
  void declare(const std::string& queue, int count) {
    runProgram({"/usr/bin/amqp-declare-queue", "--server=127.0.0.1", "--port=" + amqpPort(),
                "--username=" + peerSetting("TAVRIN_BROKER_USER"),
                "--password=" + peerSetting("TAVRIN_BROKER_PASSWORD"), "-q", queue});
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        std::string port = "--port=" + amqpPort();
        std::string user = "--username=" + peerSetting("TAVRIN_BROKER_USER");
        std::string pass = "--password=" + peerSetting("TAVRIN_BROKER_PASSWORD");
        ::execl("/usr/bin/amqp-consume", "amqp-consume", "--server=127.0.0.1", port.c_str(),
                user.c_str(), pass.c_str(), "-q", queue.c_str(), "cat", nullptr);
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
  static std::string amqpPort() { return peerSetting("TAVRIN_BROKER_AMQP_PORT"); }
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

std::string metricLine(const std::string& escapedName, const std::string& node, int consumers) {
  return "ecallmgr_fs_conferences_shared{conference_name=\"" + escapedName + "\", node_name=\"" +
         node + "\"} " + std::to_string(consumers) + "\n";
}

std::string brokerNode() {
  std::string node = peerSetting("TAVRIN_BROKER_NODE");
  return node.empty() ? "tavrin-test@localhost" : node;
}

// Lines of the system-log file written by process `pid`, waiting a moment
// for the daemon to write them.
std::vector<std::string> systemLogLines(const std::string& tag, pid_t pid,
                                        std::size_t atLeast = 1) {
  const std::string marker = tag + "[" + std::to_string(pid) + "]: ";
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    lines.clear();
    std::string text = readFile(peerSetting("TAVRIN_SYSLOG_FILE"));
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find(marker) != std::string::npos) lines.push_back(line);
      at = end + 1;
    }
    if (lines.size() >= atLeast) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

std::vector<std::string> exporterArgs(int port, const std::string& consumer) {
  return {"-listen-port", "127.0.0.1:" + std::to_string(port),
          "-url",         peerSetting("TAVRIN_BROKER_URL"),
          "-username",    peerSetting("TAVRIN_BROKER_USER"),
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
  Exporter exporter(args, port, {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  HttpAnswer answer = scrape(port);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.header("Content-Length"), "0");
  auto lines = systemLogLines("tavrin-exporter", exporter.pid());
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
  Exporter exporter(args, port, {}, link);
  EXPECT_EQ(scrape(port).statusLine, "HTTP/1.1 500 Internal Server Error");
  auto lines = systemLogLines("renamed-exporter", exporter.pid());
  EXPECT_EQ(lines.size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(ScrapeAgainstBroker, BrokerGoneAnswers500ThenLinesAgainWhenBack) {
  REQUIRE_PEERS();
  const std::string brokerDir = peerSetting("TAVRIN_PEERS_DIR") + "/broker";
  const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/scripts/lib/broker.sh";
  Consumers consumers;
  consumers.declare("e2e-restart", 1);
  const int port = freePort();
  Exporter exporter(exporterArgs(port, "e2e-restart"), port,
                    {{"RMQ_PASSWORD", peerSetting("TAVRIN_BROKER_PASSWORD")}});
  const std::string expected = metricLine("e2e-restart", brokerNode(), 1);
  ASSERT_EQ(scrapeUntil(port, expected).body, expected);

  consumers.stopAll();
  auto paused = runProgram(
      {"/bin/bash", "-c", "source '" + script + "' && broker_pause '" + brokerDir + "'"}, {}, 60s);
  ASSERT_EQ(paused.status, 0) << paused.err;
  HttpAnswer gone = scrape(port);
  EXPECT_EQ(gone.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(gone.body, "");
  auto lines = systemLogLines("tavrin-exporter", exporter.pid());
  ASSERT_EQ(lines.size(), 1u);
  const std::string address =
      peerSetting("TAVRIN_BROKER_URL") + "/api/queues?page=1&name=e2e-restart";
  EXPECT_NE(lines[0].find("Get \"" + address + "\": "), std::string::npos) << lines[0];

  auto resumed = runProgram(
      {"/bin/bash", "-c", "source '" + script + "' && broker_resume '" + brokerDir + "'"}, {},
      180s);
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
  explicit ApiQueues(std::vector<std::string> names) : names_(std::move(names)) {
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
      out << "user = \"" << peerSetting("TAVRIN_BROKER_USER") << ":"
          << peerSetting("TAVRIN_BROKER_PASSWORD") << "\"\n";
      for (const std::string& name : names_) {
        out << "url = \"" << peerSetting("TAVRIN_BROKER_URL") << "/api/queues/%2F/" << name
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
};

// GET of a management API address, straight from the broker.
std::string brokerGet(const std::string& pathAndQuery) {
  const std::string user =
      peerSetting("TAVRIN_BROKER_USER") + ":" + peerSetting("TAVRIN_BROKER_PASSWORD");
  return runProgram(
             {"/usr/bin/curl", "-sS", "-u", user, peerSetting("TAVRIN_BROKER_URL") + pathAndQuery})
      .out;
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

}  // namespace
