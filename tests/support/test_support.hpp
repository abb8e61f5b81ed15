#pragma once
// Helpers for tests that start the built exporter and speak raw bytes to it.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing_support {

inline constexpr const char* kExporterBinary = TAVRIN_EXPORTER_BINARY;
inline constexpr const char* kFixturesDir = TAVRIN_FIXTURES_DIR;

std::string readFile(const std::string& path);
std::string fixture(const std::string& name);

// A folder of the test's own under /tmp, removed with all it holds when the
// object goes.
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago, that no other test
// process is handed meanwhile and that no outgoing connection can take.
int freePort();

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs a program to its end (killed after `limit`), with extra environment
// variables (an empty value unsets the variable).
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// The exporter running in the background, its output gathered in files.
class Exporter {
 public:
  // Starts the binary with `args` (argv[0] = `argv0`, default the binary's
  // path) and waits until `port` accepts connections (port 0: no wait).
  // `program` is what runs: another program that ends by running the
  // exporter in its place, such as a wrapper shell.
  Exporter(std::vector<std::string> args, int port,
           const std::map<std::string, std::string>& env = {},
           const std::string& argv0 = kExporterBinary,
           const std::string& program = kExporterBinary);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string standardOutput() const;
  std::string standardError() const;
  // Waits for the process to end; its exit status or 128 + signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool running();

 private:
  pid_t pid_ = -1;
  int port_;
  std::string dir_;
  int status_ = -1;
};

// The exporter started where no system log can be reached, so that every
// diagnostic line stays on standard error: in a mount namespace of its own,
// with /dev/null over each system-log socket. Null when this machine cannot
// make one (no unshare, or not allowed).
std::unique_ptr<Exporter> startWithoutSystemLog(const std::vector<std::string>& args, int port,
                                                const std::map<std::string, std::string>& env = {});

// The exporter started with `socket` (a local-domain socket of the test's)
// as its system log: in a mount namespace of its own, with `socket` mounted
// over /dev/log, where the exporter looks first. Null when this machine
// cannot make one, or has no /dev/log to mount over.
std::unique_ptr<Exporter> startWithSystemLogAt(const std::string& socket,
                                               const std::vector<std::string>& args, int port,
                                               const std::map<std::string, std::string>& env = {});

// A raw TCP client on loopback.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* host = "127.0.0.1");
  // To a numeric IPv4 or IPv6 address ("::1").
  RawConnection(const std::string& address, int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes);
  // Reads until the peer closes or `idle` passes without a byte.
  std::string readAll(std::chrono::milliseconds idle = std::chrono::milliseconds(2000));
  // Reads one whole HTTP answer (head plus Content-Length or chunked body,
  // or to close when neither is given). For a HEAD request pass head=true.
  std::string readAnswer(bool head = false,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer has closed (reads 0 bytes within `limit`).
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  void shutdownSend();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds limit);
  void connectTo(const sockaddr* address, socklen_t length, int family);
  int fd_ = -1;
  std::string pending_;
};

// The local port of a connected socket.
int localPort(int fd);

// Waits until `condition` holds, checking every few milliseconds; false
// when `limit` passes first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether `text` has the shape `shape`, byte for byte: in the shape '9'
// stands for any digit, 'A' for an upper-case and 'a' for a lower-case ASCII
// letter; every other byte stands for itself. ("Sun, 06 Nov 1994" fits
// "Aaa, 99 Aaa 9999".)
bool fitsShape(std::string_view text, std::string_view shape);

// One request, one answer, on a fresh connection that is then closed.
std::string exchange(int port, const std::string& request,
                     std::chrono::milliseconds idle = std::chrono::milliseconds(2000));

// A parsed answer, for assertions.
struct HttpAnswer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  // First value of a header, compared without case; "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};
HttpAnswer parseAnswer(const std::string& raw, bool head = false);

// The descriptors a process has open (from /proc/PID/fd), and how many of
// them are sockets.
struct Descriptors {
  std::set<int> open;
  int sockets = 0;
  // The lowest number not in use: the next one the process would get.
  int next() const;
};
Descriptors descriptorsOf(pid_t pid);

// How many threads a process has (from /proc/PID/status); -1 when unknown.
long threadsOf(pid_t pid);

// A process's threads and descriptors once both counts have stopped
// changing (the same three times in a row, 50 ms apart; 10 s at most).
struct ProcessCounts {
  long threads = -1;
  Descriptors descriptors;
};
ProcessCounts settledCounts(pid_t pid);

}  // namespace tavrin::testing_support
