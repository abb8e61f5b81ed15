// https: the certificate checks against the trust store, and the failures of
// the handshake. The TLS server is `openssl s_server` on loopback, with
// certificates made for the test run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "management_api_fetch.hpp"
#include "scrape/environment/trust_store.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kOpenssl = "/usr/bin/openssl";

bool runQuietly(const std::vector<std::string>& argv) {
  const tavrin::testing_support::RunResult result = tavrin::testing_support::runProgram(argv);
  if (result.status != 0) ADD_FAILURE() << argv[1] << " failed: " << result.err;
  return result.status == 0;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `openssl s_server -www` with one certificate: it answers a GET with a page
// about the session. What it prints goes to `output`.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::vector<std::string> extra = {},
            const std::string& output = "/dev/null")
      : port_(tavrin::testing_support::freePort()) {
    std::vector<std::string> argv = {
        kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert,
        "-key",   key,        "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(devnull, 2);
      ::execv(kOpenssl, args.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // For a server started with -naccept: waits until it has ended, so that
  // what it printed is all written.
  bool ended() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

// A plain TCP server that answers whatever arrives with `answer`: an HTTP
// error unless told otherwise.
class PlainHttpServer {
 public:
  explicit PlainHttpServer(
      std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      if (::recv(client, buffer, sizeof buffer, 0) > 0) {
        ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    });
  }
  ~PlainHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

class ManagementApiTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kOpenssl, X_OK) != 0) return;
    char pattern[] = "/tmp/tavrin-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/empty");
    for (const auto& [name, names] :
         {std::pair<std::string, std::string>{"loopback", "IP:127.0.0.1,DNS:localhost"},
          {"other", "DNS:other.example"}}) {
      ASSERT_TRUE(
          runQuietly({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                      "/CN=tavrin test " + name, "-addext", "subjectAltName=" + names, "-keyout",
                      dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem"}));
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "no openssl program";
  }

  // A transport whose trust store is resolved from these files as
  // SSL_CERT_FILE and SSL_CERT_DIR would name them.
  static TransportSettings trusting(const std::string& bundle) {
    TransportSettings s;
    s.proxyEnvironment = [] { return ProxyEnvironment{}; };
    s.trustStore = [bundle] {
      return loadTrustStore(
          TrustStoreSources::withOverrides(bundle.c_str(), (dir_ + "/empty").c_str()));
    };
    return s;
  }

  static std::string dir_;
};

std::string ManagementApiTls::dir_;

TEST_F(ManagementApiTls, ACertificateThatChainsToTheTrustStoreIsAccepted) {
  const std::string printed = dir_ + "/server-output.txt";
  // Two connections: one to see it listen, one for the request.
  TlsServer server(dir_ + "/loopback.pem", dir_ + "/loopback.key",
                   {"-alpn", "http/1.1", "-naccept", "2"}, printed);
  DiagnosticLog log;
  ManagementTransport transport(log, trusting(dir_ + "/loopback.pem"));
  const FetchOutcome outcome = fetch(makeUri(server.url(), "q"), "user", "kelvoq", &transport);
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->status, 200);
  // The page describes the session the server had with us.
  EXPECT_NE(outcome->body.find("Ciphers common between both SSL end points"), std::string::npos)
      << outcome->body;
  // The hello offered HTTP/2 first, then HTTP/1.1 (which this server chose).
  ASSERT_TRUE(server.ended());
  EXPECT_NE(tavrin::testing_support::readFile(printed).find(
                "ALPN protocols advertised by the client: h2, http/1.1"),
            std::string::npos)
      << tavrin::testing_support::readFile(printed);
}

TEST_F(ManagementApiTls, CertificateFailures) {
  TlsServer loopback(dir_ + "/loopback.pem", dir_ + "/loopback.key");
  TlsServer other(dir_ + "/other.pem", dir_ + "/other.key");
  struct {
    const char* what;
    std::string url;
    std::string bundle;
    std::string cause;
  } cases[] = {
      {"does not chain to the store", loopback.url(), dir_ + "/other.pem",
       "SSL certificate problem: self-signed certificate"},
      {"an empty store", loopback.url(), dir_ + "/missing.pem",
       "error importing CA certificate blob"},
      {"does not match the host", other.url(), dir_ + "/other.pem",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    DiagnosticLog log;
    ManagementTransport transport(log, trusting(c.bundle));
    const std::string address = makeUri(c.url, "q");
    const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
    expectSendFailure(outcome, address, c.cause, c.what);
  }
}

TEST_F(ManagementApiTls, AServerThatAnswersInPlainHttp) {
  PlainHttpServer server;
  DiagnosticLog log;
  ManagementTransport transport(log, trusting(dir_ + "/loopback.pem"));
  const std::string address = makeUri(server.url(), "q");
  const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
  EXPECT_EQ(reached(outcome), Reached::SendFailed) << describe(outcome);
  EXPECT_EQ(outcome.error().text,
            "Get \"" + address + "\": http: server gave HTTP response to HTTPS client");
}

TEST_F(ManagementApiTls, AHandshakeThatDoesNotFinishInTimeFails) {
  tavrin::testing_support::PeerAnswer silent;
  silent.hang = true;
  tavrin::testing_support::ScriptedPeer peer(
      {silent});  // takes the connection, never answers the hello
  TransportSettings settings = trusting(dir_ + "/loopback.pem");
  settings.tlsHandshakeTimeout = 200ms;
  DiagnosticLog log;
  ManagementTransport transport(log, settings);
  const std::string address = makeUri("https://127.0.0.1:" + std::to_string(peer.port()), "q");
  const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
  EXPECT_EQ(reached(outcome), Reached::SendFailed) << describe(outcome);
  EXPECT_EQ(outcome.error().text, "Get \"" + address + "\": TLS handshake timeout");
}

TEST_F(ManagementApiTls, AServerThatAnswersWithBytesOtherThanHttpIsNotTakenForOne) {
  // Neither is TLS; the TLS library refuses both as it refuses plain HTTP.
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"an AMQP server", std::string("AMQP\0\0\x09\x01", 8)},
      {"an SSH server", "SSH-2.0-server\r\n"},
  };
  for (const auto& c : cases) {
    PlainHttpServer server(c.answer);
    DiagnosticLog log;
    ManagementTransport transport(log, trusting(dir_ + "/loopback.pem"));
    const std::string address = makeUri(server.url(), "q");
    const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
    EXPECT_EQ(reached(outcome), Reached::SendFailed) << c.what << ": " << describe(outcome);
    const std::string start = "Get \"" + address + "\": ";
    EXPECT_EQ(outcome.error().text.substr(0, start.size()), start) << c.what;
    EXPECT_EQ(outcome.error().text.find("HTTP response"), std::string::npos) << c.what;
  }
}

TEST_F(ManagementApiTls, TheHandshakeLimitLeavesOutTheWaitForAProxysTunnel) {
  // The proxy takes longer than the limit to open the tunnel; behind it the
  // server answers the handshake in plain HTTP at once.
  tavrin::testing_support::PeerAnswer tunnel;
  tunnel.delay = 1500ms;
  tunnel.raw =
      "HTTP/1.1 200 Connection established\r\n\r\n"
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  tavrin::testing_support::ScriptedPeer proxy({tunnel});
  TransportSettings settings = trusting(dir_ + "/loopback.pem");
  settings.proxyEnvironment = [port = proxy.port()] {
    return ProxyEnvironment{"http://127.0.0.1:" + std::to_string(port), "", "", ""};
  };
  settings.tlsHandshakeTimeout = 200ms;
  DiagnosticLog log;
  ManagementTransport transport(log, settings);
  const std::string address = makeUri("https://broker.example", "q");
  const FetchOutcome outcome = fetch(address, "user", "kelvoq", &transport);
  EXPECT_EQ(reached(outcome), Reached::SendFailed) << describe(outcome);
  EXPECT_EQ(outcome.error().text,
            "Get \"" + address + "\": http: server gave HTTP response to HTTPS client");
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "broker.example:443");
}

}  // namespace
