/*
 * Lets tests run programs, speak HTTP over plain sockets and watch a process from outside. Ports
 * are reserved through lock files and then tried with a bind. Programs are forked with their
 * output going to files in a temporary directory, which are read back on demand, and a started
 * exporter is polled until its port accepts. A raw connection collects received bytes in pending_,
 * from which answers are cut one at a time with the help of parseAnswer. Thread and descriptor
 * counts come from /proc and are sampled until they hold still.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::testing_support {

using namespace std::chrono;

// A file that cannot be opened reads as "", which also covers the output of a program that did not
// get as far as creating it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A wrong name shows up as an empty text, not as an error.
std::string fixture(const std::string& name) {
  return readFile(std::string(kFixturesDir) + "/" + name);
}

namespace {

// Ports handed out by freePort lie below the range the kernel takes client
// ports from (32768 and up on Linux), so that no outgoing connection of any
// process can hold one between the test's pick and the exporter's bind; and
// below the ports the scripts give the brokers (26000 and up).
constexpr int kFirstTestPort = 20000;
// The picks therefore run from 20000 to 25999.
constexpr int kTestPorts = 6000;

// A port no other test process holds: each pick takes a lock on a file named
// after the port, kept until this process ends, so two test programs running
// at once never hand out the same port.
bool reservePort(int port) {
  // Set up once per process. The chmod follows the mkdir because the umask trims the mode given to
  // mkdir, and other users' test runs must be able to create their lock files here too.
  static const std::string dir = [] {
    const std::string d = "/tmp/tavrin-test-ports";
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  // Close-on-exec matters for the lock: it belongs to the open file, so a started program that
  // inherited the descriptor would keep the port reserved after this process had ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Does not wait: a port locked elsewhere is given up at once and the caller draws another.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long as the process
}

// Catches ports used by programs that know nothing of the lock files. With SO_REUSEADDR, remains
// of closed connections do not make a port look taken, while a listening socket still does.
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int freePort() {
  static std::mutex mutex;
  static std::set<int> handedOut;  // by this process: never twice
  // Process id and clock both go into the seed, so test programs started together try different
  // ports first.
  static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(steady_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < kTestPorts; ++attempt) {
    const int port = kFirstTestPort + static_cast<int>(random() % kTestPorts);
    if (handedOut.contains(port) || !reservePort(port)) continue;
    // Noted before the bind is tried: a port that turns out to be in use is not drawn again by
    // this process, though its lock is kept.
    handedOut.insert(port);
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free test port left");
}

namespace {

// mkdtemp writes the final name over the X's, hence the writable array. Removing the directory is
// left to the caller.
std::string makeTempDir() {
  char tmpl[] = "/tmp/tavrin-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Starts path with argv, whose first entry may be a different name. The child leads a process
// group of its own, so runProgram can kill it together with its descendants. The variables in env
// are laid over the inherited environment, an empty value removing the variable.
pid_t spawn(const std::vector<std::string>& argv, const std::string& path,
            const std::map<std::string, std::string>& env, const std::string& outPath,
            const std::string& errPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    // execv needs a null-terminated array of pointers. If it fails, the child leaves with 127, as
    // a shell does for an unknown command, and by _exit, so that the test program's exit handlers
    // do not run twice.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // Follows the shell's convention: a process killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Looks at least once, so a limit of 0 is a plain check. True means the child has been reaped and
// its pid must not be used again; on false, status is left unchanged.
bool waitFor(pid_t pid, milliseconds limit, int& status) {
  auto deadline = steady_clock::now() + limit;
  while (true) {
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      status = decodeStatus(raw);
      return true;
    }
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Makes a real connection and closes it at once, so the server sees a client that sends nothing.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, milliseconds limit) {
  std::string dir = makeTempDir();
  RunResult result;
  // argv.at(0) is also the path to run. PATH is not searched, and an empty argv throws.
  pid_t pid = spawn(argv, argv.at(0), env, dir + "/out", dir + "/err");
  if (!waitFor(pid, limit, result.status)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Collects the killed child so that it does not stay a zombie. The status stored here is then
    // replaced by -2, which marks a timeout; output written until then is still returned.
    waitFor(pid, 5s, result.status);
    result.status = -2;
  }
  result.out = readFile(dir + "/out");
  result.err = readFile(dir + "/err");
  ::unlink((dir + "/out").c_str());
  ::unlink((dir + "/err").c_str());
  ::rmdir(dir.c_str());
  return result;
}

Exporter::Exporter(std::vector<std::string> args, int port,
                   const std::map<std::string, std::string>& env, const std::string& argv0,
                   const std::string& program)
    : port_(port), dir_(makeTempDir()) {
  args.insert(args.begin(), argv0);
  pid_ = spawn(args, program, env, dir_ + "/out", dir_ + "/err");
  // Port 0 means there is nothing to wait for; the caller then follows the process through wait or
  // running.
  if (port == 0) return;
  auto deadline = steady_clock::now() + 10s;
  while (!portAccepts(port)) {
    int st;
    // Notices a program that exits during startup, so the failure is reported at once with its
    // error output instead of after the full ten seconds.
    if (waitFor(pid_, 0ms, st)) {
      status_ = st;
      pid_ = -1;
      throw std::runtime_error("exporter ended at start: " + standardError());
    }
    if (steady_clock::now() > deadline) throw std::runtime_error("exporter did not listen");
    std::this_thread::sleep_for(5ms);
  }
}

Exporter::~Exporter() {
  // pid_ is positive just while the process has not been reaped, which keeps the signal from
  // hitting another process that was given the same number.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitFor(pid_, 5s, st);
  }
  ::unlink((dir_ + "/out").c_str());
  ::unlink((dir_ + "/err").c_str());
  ::rmdir(dir_.c_str());
}

std::string Exporter::standardOutput() const {
  return readFile(dir_ + "/out");
}
std::string Exporter::standardError() const {
  return readFile(dir_ + "/err");
}

// Gives -1 while the process still runs. Once it has been reaped the stored status is returned, so
// the call can be repeated.
int Exporter::wait(milliseconds limit) {
  if (pid_ > 0 && waitFor(pid_, limit, status_)) pid_ = -1;
  return pid_ > 0 ? -1 : status_;
}

bool Exporter::running() {
  if (pid_ <= 0) return false;
  // This check also reaps a finished process and keeps its status, which a later wait then
  // returns.
  if (waitFor(pid_, 0ms, status_)) {
    pid_ = -1;
    return false;
  }
  return true;
}

RawConnection::RawConnection(int port, const char* host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
}

// Tries the text as IPv4 and then as IPv6. Host names are not looked up, so "localhost" throws.
RawConnection::RawConnection(const std::string& address, int port) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    connectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    connectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6);
  } else {
    throw std::runtime_error("not a numeric address: " + address);
  }
}

void RawConnection::connectTo(const sockaddr* address, socklen_t length, int family) {
  fd_ = ::socket(family, SOCK_STREAM, 0);
  if (::connect(fd_, address, length) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes one read at most and appends it to pending_. Timeout, end of stream and error all give
// false, so callers cannot tell them apart here.
bool RawConnection::fill(milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::readAll(milliseconds idle) {
  // The limit starts anew with each read, so the whole call can last longer than idle while data
  // keeps coming.
  while (fill(idle)) {
  }
  // Includes bytes left over from an earlier readAnswer and leaves pending_ empty for the next
  // call.
  return std::exchange(pending_, {});
}

// Takes one answer off the connection. Pass head as true for the answer to a HEAD request, whose
// Content-Length describes a body that is not sent. The limit covers the whole answer, not the
// single read as in readAll.
std::string RawConnection::readAnswer(bool head, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  auto left = [&] {
    // Clamped at zero because poll takes a negative timeout as "wait forever".
    return std::max(0ms, duration_cast<milliseconds>(deadline - steady_clock::now()));
  };
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return std::exchange(pending_, {});
  }
  headEnd += 4;
  std::string headText = pending_.substr(0, headEnd);
  HttpAnswer parsed = parseAnswer(headText, true);
  std::size_t total = headEnd;
  if (!head) {
    if (parsed.hasHeader("Content-Length")) {
      total += std::stoul(parsed.header("Content-Length"));
      // May stop short at the deadline or when the peer closes; the minimum taken further down
      // then returns what has arrived.
      while (pending_.size() < total && fill(left())) {
      }
    } else if (parsed.header("Transfer-Encoding") == "chunked") {
      std::size_t at = headEnd;
      while (true) {
        std::size_t lineEnd;
        while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos) {
          if (!fill(left())) return std::exchange(pending_, {});
        }
        std::size_t size = std::stoul(pending_.substr(at, lineEnd - at), nullptr, 16);
        // Size line, data and the line end after the data. For "5\r\nhello\r\n" starting at 0,
        // lineEnd is 1 and need is 1 + 2 + 5 + 2 = 10, where the next chunk begins. For the last
        // chunk, "0\r\n\r\n", it covers the closing empty line.
        std::size_t need = lineEnd + 2 + size + 2;
        while (pending_.size() < need) {
          if (!fill(left())) return std::exchange(pending_, {});
        }
        at = need;
        if (size == 0) break;
      }
      total = at;
    } else if (parsed.statusLine.find(" 204") == std::string::npos &&
               parsed.statusLine.find(" 304") == std::string::npos) {
      // With neither a length nor chunks the body lasts until the peer closes, so reading goes on
      // to the end of the stream or the deadline. Answers with 204 or 304 have no body and do not
      // get here.
      while (fill(left())) {
      }
      total = pending_.size();
    }
  }
  total = std::min(total, pending_.size());
  std::string answer = pending_.substr(0, total);
  // Whatever follows stays in pending_ as the start of the next answer on this connection.
  pending_.erase(0, total);
  return answer;
}

bool RawConnection::closedByPeer(milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // Readable with nothing to read means the peer has closed. Peeking leaves a waiting byte for the
  // next read; unread data makes the result false even if a close follows it.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

void RawConnection::shutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

// sockaddr_storage has room for both address families, and the family the kernel filled in decides
// which port field is read. The zeroed structure gives 0 if the call fails.
int localPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

namespace {

// The exporter started by `/bin/sh -c setup` in a mount namespace of its
// own, where `setup` may mount over the system-log sockets without anyone
// else seeing it. Null when this machine cannot make one.
std::unique_ptr<Exporter> startInMountNamespace(const std::string& setup,
                                                const std::vector<std::string>& args, int port,
                                                const std::map<std::string, std::string>& env) {
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) return nullptr;
  // A trial run: the program may be installed while the privilege to create a mount namespace is
  // lacking.
  if (runProgram({unshare, "--mount", "true"}).status != 0) return nullptr;
  // The exporter's path becomes $0 of the shell script and its arguments become "$@", so they need
  // no quoting. unshare and the shell both replace themselves by exec, so the pid that Exporter
  // holds ends up being the exporter's. Private propagation keeps the mounts from spreading back
  // to the rest of the system.
  std::vector<std::string> wrapped = {
      "--mount",      "--propagation", "private", "/bin/sh", "-c", setup + " exec \"$0\" \"$@\"",
      kExporterBinary};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return std::make_unique<Exporter>(wrapped, port, env, "unshare", unshare);
}

}  // namespace

// Covers each of the three paths that is a socket with /dev/null. If a mount fails the shell exits
// with 97, which the Exporter constructor reports as an early end when it waits for a port.
std::unique_ptr<Exporter> startWithoutSystemLog(const std::vector<std::string>& args, int port,
                                                const std::map<std::string, std::string>& env) {
  return startInMountNamespace(
      "for p in /dev/log /var/run/syslog /var/run/log; do"
      " if [ -S \"$p\" ]; then mount --bind /dev/null \"$p\" || exit 97; fi; done;",
      args, port, env);
}

std::unique_ptr<Exporter> startWithSystemLogAt(const std::string& socket,
                                               const std::vector<std::string>& args, int port,
                                               const std::map<std::string, std::string>& env) {
  struct stat info {};
  // A bind mount needs an existing target, so a machine without a log socket gives null, as one
  // without namespaces does.
  if (::stat("/dev/log", &info) != 0 || !S_ISSOCK(info.st_mode)) return nullptr;
  // The path is placed between single quotes in the shell command, and a quote inside it would end
  // them early.
  if (socket.find('\'') != std::string::npos) return nullptr;
  return startInMountNamespace("mount --bind '" + socket + "' /dev/log || exit 97;", args, port,
                               env);
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep.
bool eventually(const std::function<bool()>& condition, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!condition()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// In shape, 9 stands for a digit, A for a capital and a for a small letter; other characters stand
// for themselves. "2024-05" fits "9999-99" but "2024/05" does not.
bool fitsShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (shape[i]) {
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      case 'A':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'a':
        if (c < 'a' || c > 'z') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// Returns once the peer closes or stays silent for idle, so a connection the server keeps open
// costs that time on top.
std::string exchange(int port, const std::string& request, milliseconds idle) {
  RawConnection c(port);
  c.send(request);
  return c.readAll(idle);
}

namespace {
bool sameWord(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameWord(k, name)) return v;
  return "";
}

bool HttpAnswer::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameWord(k, name)) return true;
  return false;
}

// Also accepts incomplete text: without an empty line it is taken as head alone and the body stays
// empty. With head set, whatever follows the empty line is ignored.
HttpAnswer parseAnswer(const std::string& raw, bool head) {
  HttpAnswer a;
  std::size_t headEnd = raw.find("\r\n\r\n");
  std::string headText = raw.substr(0, headEnd == std::string::npos ? raw.size() : headEnd);
  std::size_t lineEnd = headText.find("\r\n");
  a.statusLine = headText.substr(0, lineEnd);
  std::size_t at = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (at < headText.size()) {
    std::size_t e = headText.find("\r\n", at);
    if (e == std::string::npos) e = headText.size();
    std::string line = headText.substr(at, e - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    at = e + 2;
  }
  if (head || headEnd == std::string::npos) return a;
  std::string rest = raw.substr(headEnd + 4);
  // Compared exactly, case included, so another coding or a list of codings leaves the body
  // undecoded.
  a.chunked = a.header("Transfer-Encoding") == "chunked";
  if (!a.chunked) {
    a.body = rest;
    return a;
  }
  std::size_t p = 0;
  while (p < rest.size()) {
    std::size_t e = rest.find("\r\n", p);
    if (e == std::string::npos) break;
    std::size_t size = std::stoul(rest.substr(p, e - p), nullptr, 16);
    if (size == 0) break;
    // A chunk cut off by the end of the text adds the part that is there, and the loop then ends
    // because p lies past the end.
    a.body += rest.substr(e + 2, size);
    p = e + 2 + size + 2;
  }
  return a;
}

// The lowest number not in use, which is the one POSIX gives to the next descriptor opened.
int Descriptors::next() const {
  int n = 0;
  while (open.count(n)) ++n;
  return n;
}

// Empty when the process is gone or its directory may not be read. Asked about the calling
// process, the list also holds the descriptor opened here to read it.
Descriptors descriptorsOf(pid_t pid) {
  Descriptors out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.open.insert(std::stoi(e->d_name));
    // readlink adds no terminator, so the zeroed array with one byte held back supplies it. A
    // longer target is cut, which does no harm because its beginning is all that is compared.
    char target[64] = {};
    if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:"))
      ++out.sockets;
  }
  ::closedir(d);
  return out;
}

// "Threads:" is 8 characters long, and stol skips the blank after it. Gives -1 when the process no
// longer exists.
long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// Samples about every 50 ms until three samples in a row match the one before them; a difference
// sets the count back to 0. Numbers are compared, not which descriptors are open. If the counts do
// not settle within ten seconds, the latest sample is returned.
ProcessCounts settledCounts(pid_t pid) {
  ProcessCounts last{threadsOf(pid), descriptorsOf(pid)};
  int same = 0;
  eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const ProcessCounts now{threadsOf(pid), descriptorsOf(pid)};
        same = now.threads == last.threads &&
                       now.descriptors.open.size() == last.descriptors.open.size() &&
                       now.descriptors.sockets == last.descriptors.sockets
                   ? same + 1
                   : 0;
        last = now;
        return same == 3;
      },
      std::chrono::seconds(10));
  return last;
}

}  // namespace tavrin::testing_support
