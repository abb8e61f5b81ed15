// The command line, the start sequence and the signals that end the
// process, seen from outside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::Exporter;
using tavrin::testing_support::freePort;
using tavrin::testing_support::kExporterBinary;
using tavrin::testing_support::runProgram;
using tavrin::testing_support::TempDir;

TEST(CommandLineProcess, RejectionsHelpAndStatuses) {
  const std::string usage = usageText(kExporterBinary);
  struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"-h"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"-help=no"}, usage, 0},
      {{"-url", "x", "-h"}, usage, 0},
      {{"-url"}, "flag needs an argument: -url\n" + usage, 2},
      {{"-URL=x"}, "flag provided but not defined: -URL\n" + usage, 2},
      {{"--x=1"}, "flag provided but not defined: -x\n" + usage, 2},
      {{"---url=x"}, "bad flag syntax: ---url=x\n" + usage, 2},
      {{"-=x"}, "bad flag syntax: -=x\n" + usage, 2},
      {{"---password=S3cretZ"}, "bad flag syntax: ---password=***\n" + usage, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kExporterBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.err, c.err) << where;
    EXPECT_EQ(r.out, "") << where;
  }
}

TEST(CommandLineProcess, UsageNamesTheProgramAsInvoked) {
  // argv[0] is shown exactly as the process received it.
  auto r = runProgram({kExporterBinary, "-h"});
  EXPECT_EQ(r.err.rfind(std::string("Usage of ") + kExporterBinary + ":\n", 0), 0u);
}

// A listener of our own holding a port on every interface.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(StartSequence, AddressInUseGivesOneDiagnosticLineAndStatusZero) {
  HeldPort held;
  const std::string port = std::to_string(held.port());
  auto r = runProgram({kExporterBinary, "-listen-port", ":" + port});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // One line: the 20-byte local date and time header, then the error.
  ASSERT_GE(r.err.size(), 20u) << r.err;
  EXPECT_TRUE(tavrin::testing_support::fitsShape(r.err.substr(0, 20), "9999/99/99 99:99:99 "))
      << r.err;
  EXPECT_EQ(r.err.substr(20), "listen tcp :" + port + ": bind: address already in use\n");
}

// The lowest port anyone may listen on without the privilege to bind the
// ports below it.
int firstUnprivilegedPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 1024;
  in >> port;
  return port;
}

TEST(StartSequence, StartErrorsAreComposedFromTheAddress) {
  // A label longer than 63 bytes cannot be a DNS name: the resolver says no
  // such host without asking any name server.
  const std::string noHost = std::string(64, 'n') + ".invalid";
  struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"9201", "listen tcp: address 9201: missing port in address"},
      {noHost + ":9201", "listen tcp: lookup " + noHost + ": no such host"},
  };
  for (const auto& c : cases) {
    auto r = runProgram({kExporterBinary, "-listen-port", c.address});
    EXPECT_EQ(r.status, 0) << c.address;
    ASSERT_GE(r.err.size(), 20u) << c.address;
    EXPECT_EQ(r.err.substr(20), c.error + "\n") << c.address;
  }
}

// A port below the unprivileged ones, for a process without the privilege
// to bind it (root gives it up for the run through setpriv): the system's
// cause, in lower case as the line's wording has it.
TEST(StartSequence, APrivilegedPortWithoutThePrivilegeIsPermissionDenied) {
  if (firstUnprivilegedPort() <= 1) GTEST_SKIP() << "every port may be bound here";
  std::vector<std::string> argv{kExporterBinary, "-listen-port", "127.0.0.1:1"};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-net_bind_service",
                               "--inh-caps=-net_bind_service"});
  }
  auto r = runProgram(argv);
  if (r.err.starts_with("setpriv: "))
    GTEST_SKIP() << "root cannot give the privilege up: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.err.size(), 20u) << r.err;
  EXPECT_EQ(r.err.substr(20), "listen tcp 127.0.0.1:1: bind: permission denied\n");
}

// Shuts down, from outside, every socket on which process `pid` listens, so
// that its blocked accept fails for good. True when one was found; false
// also when this process may not reach the other's descriptors.
bool stopListening(pid_t pid) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return false;
  bool found = false;
  for (int fd : tavrin::testing_support::descriptorsOf(pid).open) {
    const int mine = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    if (mine < 0) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(mine, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
      ::shutdown(mine, SHUT_RDWR);
      found = true;
    }
    ::close(mine);
  }
  ::close(process);
  return found;
}

// When both services have stopped, the process writes its last line and
// ends with status 0, even while connection threads are still serving
// requests: nothing they use is torn down under them.
TEST(StartSequence, TheProcessEndsCleanlyWhileConnectionsAreStillServed) {
  const int port = tavrin::testing_support::freePort();
  tavrin::testing_support::Exporter exporter({"-listen-port", "127.0.0.1:" + std::to_string(port)},
                                             port);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      tavrin::testing_support::RawConnection connection(port);
      for (int n = 0; !stop; ++n) {
        // Now and then a request that makes the service write a diagnostic
        // line, so that the log is in use too.
        const std::string target = (n + i) % 16 == 0 ? "/?a;b" : "/";
        if (!connection.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n")) return;
        if (connection.readAnswer(false, std::chrono::seconds(5)).empty()) return;
        ++answered;
      }
    });
  }
  ASSERT_TRUE(tavrin::testing_support::eventually([&] { return answered > 200; }));
  bool stopped = stopListening(exporter.pid());
  if (!stopped) {
    stop = true;
    for (auto& t : clients) t.join();
    GTEST_SKIP() << "cannot reach the exporter's descriptors (pidfd_getfd)";
  }
  // The second service listens again at once; stop it too.
  EXPECT_TRUE(tavrin::testing_support::eventually([&] { return stopListening(exporter.pid()); },
                                                  std::chrono::seconds(5)));
  const int status = exporter.wait(std::chrono::seconds(10));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(status, 0);
  const std::string err = exporter.standardError();
  EXPECT_NE(err.find(": accept4: "), std::string::npos) << err.substr(0, 2000);
  for (const char* fault : {"Sanitizer", "runtime error", "panic"}) {
    const std::size_t at = err.find(fault);
    EXPECT_EQ(at, std::string::npos) << err.substr(at < 500 ? 0 : at - 500, 4000);
  }
}

// The exporter as a service manager starts it: every signal at its
// default, whatever this test process ignores or blocks (env
// --default-signal), standard error sent to `stderrPath` when one is given.
std::unique_ptr<Exporter> startWithDefaultSignals(int port, const std::string& stderrPath = "") {
  std::string command = "exec /usr/bin/env --default-signal \"$0\" \"$@\"";
  if (!stderrPath.empty()) command += " 2>'" + stderrPath + "'";
  return std::make_unique<Exporter>(
      std::vector<std::string>{"-c", command, kExporterBinary, "-listen-port",
                               "127.0.0.1:" + std::to_string(port)},
      port, std::map<std::string, std::string>{}, "sh", "/bin/sh");
}

// The exporter installs no handler: each signal ends it as the system's
// default does (see C-signals).
TEST(ProcessSignals, ASignalEndsTheProcessAsTheSystemDefaultDoes) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(strsignal(signal));
    const int port = freePort();
    auto exporter = startWithDefaultSignals(port);
    ASSERT_EQ(::kill(exporter->pid(), signal), 0);
    EXPECT_EQ(exporter->wait(), 128 + signal);
  }
}

// With standard error a pipe whose reader has gone, the first line written
// there ends the process with SIGPIPE (see C-signals).
TEST(ProcessSignals, ALineToAPipeNobodyReadsEndsTheProcess) {
  const TempDir folder;
  const std::string& dir = folder.path();
  const std::string fifo = dir + "/err";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader while the exporter opens it, gone before the line.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int port = freePort();
  auto exporter = startWithDefaultSignals(port, fifo);
  ::close(reader);
  // A semicolon in the query: the service writes a line to standard error.
  tavrin::testing_support::exchange(port, "GET /?a;b HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(exporter->wait(), 128 + SIGPIPE);
}

}  // namespace
