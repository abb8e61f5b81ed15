// https: the certificate checks against the trust store, and the failures of
// the handshake. The TLS server is `openssl s_server` on loopback, with
// certificates made for the test run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "management_api_fetch.hpp"
#include "scrape/environment/trust_store.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavrin::testing_support::haveOpenssl;
using tavrin::testing_support::makeCertificate;
using tavrin::testing_support::TlsServer;

// A plain TCP server that answers whatever arrives with `answer`: an HTTP
// error unless told otherwise.
class PlainHttpServer {
 public:
  // Binds, listens and reads the port back before the thread starts, so url() is valid and a
  // client can connect as soon as the constructor returns. A connection made before accept() runs
  // waits in the listen queue.
  explicit PlainHttpServer(
      std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed structure, so the kernel picks a free one, which
    // getsockname then reports.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Serves one connection and ends, so a test needs a new server for each request.
    thread_ = std::thread([this] {
      // Negative when the destructor shuts the socket down before a client has come.
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      // Waits for the client's first bytes, which are not parsed. If the client closes without
      // sending, recv gives 0 and no answer goes out.
      if (::recv(client, buffer, sizeof buffer, 0) > 0) {
        ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed, so the thread can't use a number that was already reused.
  ~PlainHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // An https address on purpose, to make the client start a handshake with a server that has no
  // TLS.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

class ManagementApiTls : public ::testing::Test {
 protected:
  // Makes the certificates once for the whole suite. Without openssl it returns early and dir_
  // stays empty, which SetUp takes as the sign to skip each test.
  static void SetUpTestSuite() {
    if (!haveOpenssl()) return;
    // A writable array, because mkdtemp replaces the X's in place. The name is copied to dir_ only
    // after that.
    char pattern[] = "/tmp/tavrin-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Stands in for the certificate directory, so that the bundle alone decides what is trusted.
    fs::create_directories(dir_ + "/empty");
    ASSERT_TRUE(makeCertificate(dir_, "loopback", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(makeCertificate(dir_, "other", "DNS:other.example"));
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
    // The bundle is captured by value because the loader runs after this function has returned.
    // dir_ is static and needs no capture.
    s.trustStore = [bundle] {
      return loadTrustStore(
          TrustStoreSources::withOverrides(bundle.c_str(), (dir_ + "/empty").c_str()));
    };
    return s;
  }

  static std::string dir_;
};

std::string ManagementApiTls::dir_;

// The self-signed certificate serves as its own root: the same file is the server's certificate
// and the client's bundle. With two connections allowed, the server exits after the request, so
// its printed output is complete when it is read.
TEST_F(ManagementApiTls, ACertificateThatChainsToTheTrustStoreIsAccepted) {
  const std::string printed = dir_ + "/server-output.txt";
  // Two connections: one to see it listen, one for the request.
  TlsServer server(dir_ + "/loopback.pem", dir_ + "/loopback.key",
                   {"-www", "-alpn", "http/1.1", "-naccept", "2"}, printed);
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

// Each case breaks one check. The other server's certificate is in its own bundle, so its chain
// passes and only the name is left to fail. missing.pem is never created, which leaves the store
// without certificates.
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
  // The TCP connection succeeds, so the connect limit, 30 s by default, can't be what ends this
  // request. Only the handshake limit is short enough.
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
    // The AMQP bytes are given with their length of 8, since a string built from the bare literal
    // would stop at the first zero byte, after 4.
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
    // Only the prefix is compared and the cause is left open, except that it must not speak of an
    // HTTP response.
    const std::string start = "Get \"" + address + "\": ";
    EXPECT_EQ(outcome.error().text.substr(0, start.size()), start) << c.what;
    EXPECT_EQ(outcome.error().text.find("HTTP response"), std::string::npos) << c.what;
  }
}

// If the limit counted the tunnel, the request would end after 200 ms with "TLS handshake
// timeout", long before the proxy's answer at 1500 ms. Getting the plain HTTP error instead shows
// that the clock started after the tunnel opened.
TEST_F(ManagementApiTls, TheHandshakeLimitLeavesOutTheWaitForAProxysTunnel) {
  // The proxy takes longer than the limit to open the tunnel; behind it the
  // server answers the handshake in plain HTTP at once.
  tavrin::testing_support::PeerAnswer tunnel;
  tunnel.delay = 1500ms;
  // Both answers travel in one reply: the first opens the tunnel, and the second is what the
  // client reads where it expects the server's side of the handshake.
  tunnel.raw =
      "HTTP/1.1 200 Connection established\r\n\r\n"
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  tavrin::testing_support::ScriptedPeer proxy({tunnel});
  TransportSettings settings = trusting(dir_ + "/loopback.pem");
  // Replaces the empty proxy environment that trusting() sets. The port is captured by value.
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
  // The proxy sees just the request for the tunnel, naming the host with the https default port
  // 443. The GET is never sent, as the handshake fails first.
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "broker.example:443");
}

}  // namespace
