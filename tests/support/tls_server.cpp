/*
 * Runs the `openssl` program to make short-lived certificates and to serve TLS on loopback. A
 * certificate is made by a run that is waited for, while a server is a forked child that its
 * object owns through `pid_`. The constructor returns once the port accepts or 10 s pass, without
 * reporting which. Whichever of `ended` and the destructor reaps the child, the other must not
 * touch that pid again.
 */
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.hpp"

namespace tavrin::testing_support {

using namespace std::chrono_literals;

namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool haveOpenssl() {
  return ::access(kOpenssl, X_OK) == 0;
}

bool makeCertificate(const std::string& dir, const std::string& name, const std::string& names) {
  const RunResult result =
      runProgram({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                  "/CN=tavrin test " + name, "-addext", "subjectAltName=" + names, "-keyout",
                  dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"});
  if (result.status != 0) ADD_FAILURE() << "openssl req failed: " << result.err;
  return result.status == 0;
}

TlsServer::TlsServer(const std::string& cert, const std::string& key,
                     const std::vector<std::string>& options, const std::string& output,
                     const std::string& workDir)
    : port_(freePort()) {
  std::vector<std::string> argv = {
      kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
      "-cert",  cert,       "-key",    key};
  argv.insert(argv.end(), options.begin(), options.end());
  // The pointers lead into the strings of `argv`, which must stay unchanged until the child has
  // called execv.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    // Opened before chdir, so a relative `output` is resolved in the test's own folder, but
    // relative certificate and key paths in `workDir`.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(devnull, 2);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execv(kOpenssl, args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each successful probe is a real connection, so it uses up one of those that -naccept allows.
  while (!accepts(port_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
}

TlsServer::~TlsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool TlsServer::ended() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Keeps the destructor from signalling a pid that is already reaped and may be reused.
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace tavrin::testing_support
