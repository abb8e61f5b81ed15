// The command line and the start sequence, seen from outside the process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "options.hpp"
#include "test_support.hpp"

namespace {

using testing_support::kExporterBinary;
using testing_support::runProgram;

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
  EXPECT_TRUE(testing_support::fitsShape(r.err.substr(0, 20), "9999/99/99 99:99:99 ")) << r.err;
  EXPECT_EQ(r.err.substr(20), "listen tcp :" + port + ": bind: address already in use\n");
}

TEST(StartSequence, StartErrorsAreComposedFromTheAddress) {
  struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"9201", "listen tcp: address 9201: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = runProgram({kExporterBinary, "-listen-port", c.address});
    EXPECT_EQ(r.status, 0) << c.address;
    ASSERT_GE(r.err.size(), 20u) << c.address;
    EXPECT_EQ(r.err.substr(20), c.error + "\n") << c.address;
  }
}

}  // namespace
