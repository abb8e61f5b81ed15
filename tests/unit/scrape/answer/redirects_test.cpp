// Following redirects: where the Authorization header goes and what the
// Referer says; the chain, its limit, the headers each request of it
// carries, the answers that end it, and the redirect from https to http
// that is not followed.

#include "scrape/answer/redirects.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "management_api_fetch.hpp"
#include "parsed_address.hpp"
#include "scrape/address/request_address.hpp"
#include "scripted_peer.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using tavrin::testing_support::parsedAddress;

using tavrin::testing_support::PeerAnswer;
using tavrin::testing_support::PeerRequest;
using tavrin::testing_support::ScriptedPeer;

PeerAnswer redirect(int status, const std::string& location) {
  return PeerAnswer::redirect(status, location);
}

TEST(Redirects, AuthorizationGoesOnlyToTheSameHostAndPortOrASubdomain) {
  struct {
    std::string first, next;
    bool sent;
  } cases[] = {
      {"http://h:15672/a", "http://h:15672/b", true},
      {"http://h/a", "http://h:80/b", true},
      {"http://h:80/a", "https://h:80/b", true},
      {"http://example.com/a", "http://sub.example.com/b", true},
      {"http://example.com/a", "http://a.b.example.com:80/b", true},
      {"http://h:15672/a", "http://h:15673/b", false},
      {"http://h/a", "https://h/b", false},
      {"http://example.com/a", "http://notexample.com/b", false},
      {"http://sub.example.com/a", "http://example.com/b", false},
      {"http://example.com/a", "http://sub.example.com:8080/b", false},
      {"http://127.0.0.1:1/a", "http://localhost:1/b", false},
      {"http://H/a", "http://h/b", false},
      // An address has no subdomains: a name that ends in one is resolved
      // like any other, to wherever its name server says.
      {"http://127.0.0.1:15672/a", "http://127.0.0.1:15672/b", true},
      {"http://127.0.0.1/a", "http://127.0.0.1:80/b", true},
      {"http://127.0.0.1:15672/a", "http://evil.127.0.0.1:15672/b", false},
      {"http://127.0.0.1:15672/a", "http://127.0.0.1:15673/b", false},
      {"http://10.0.0.1/a", "http://1.10.0.0.1/b", false},
      {"http://127.1/a", "http://evil.127.1/b", false},
      {"http://0x7f.0.0.1/a", "http://evil.0x7f.0.0.1/b", false},
      {"http://[::1]:15672/a", "http://[::1]:15672/b", true},
      {"http://[::1]/a", "https://[::1]:80/b", true},
      {"http://[::1]:15672/a", "http://[::1]:15673/b", false},
      {"http://[::ffff:127.0.0.1]:1/a", "http://evil.127.0.0.1:1/b", false},
      // A name that only looks numeric keeps its subdomains.
      {"http://1.example/a", "http://broker.1.example/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendsAuthorization(parsedAddress(c.first), parsedAddress(c.next)), c.sent)
        << c.first << " -> " << c.next;
  }
}

TEST(Redirects, RefererNamesThePreviousAddressExceptFromHttpsToHttp) {
  struct {
    std::string previous, next, referer;
  } cases[] = {
      {"http://u:p@h:1/a?q#f", "http://h:1/b", "http://h:1/a?q"},
      {"https://h/a", "https://other/b", "https://h/a"},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"https://h/a", "http://h/b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refererFor(parsedAddress(c.previous), parsedAddress(c.next)), c.referer)
        << c.previous << " -> " << c.next;
  }
}

TEST(ManagementApiRedirect, EachRedirectStatusIsFollowedWithAGet) {
  for (int status : {301, 302, 303, 307, 308}) {
    ScriptedPeer peer([status](const PeerRequest& request) {
      if (request.target.rfind("/api/", 0) == 0) return redirect(status, "/moved/here?x=1");
      return PeerAnswer::ok("landed");
    });
    const std::string address = makeUri(peer.url(), "q");
    const FetchOutcome outcome = fetch(address);
    ASSERT_EQ(reached(outcome), Reached::Answered) << status << ": " << describe(outcome);
    EXPECT_EQ(outcome->body, "landed");
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(requests[1].raw,
              "GET /moved/here?x=1 HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: tavrin-exporter/1.0\r\nAccept-Encoding: gzip\r\n"
                  "Authorization: Basic dXNlcjprZWx2b3E=\r\nReferer: " +
                  address + "\r\n\r\n")
        << status;
    // The short redirect body was read, so its connection carried the next.
    EXPECT_EQ(peer.connectionCount(), 1) << status;
  }
}

TEST(ManagementApiRedirect, TheTenthRedirectEndsTheChain) {
  ScriptedPeer peer([](const PeerRequest& request) {
    const int n = request.target.rfind("/hop", 0) == 0 ? std::stoi(request.target.substr(4)) : 0;
    return redirect(302, "/hop" + std::to_string(n + 1) + "?pw=:x");
  });
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
  EXPECT_EQ(reached(outcome), Reached::SendFailed);
  ASSERT_FALSE(outcome);
  // The address shown is the last Location as sent.
  EXPECT_EQ(outcome.error().text, "Get \"/hop10?pw=:x\": stopped after 10 redirects");
  EXPECT_EQ(peer.requestCount(), 10u);
  EXPECT_EQ(peer.connectionCount(), 1);
}

TEST(ManagementApiRedirect, TheRedirectLimitShowsTheLastLocationWithThePasswordAsStars) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&self](const PeerRequest& request) {
    const int n = request.target.rfind("/hop", 0) == 0 ? std::stoi(request.target.substr(4)) : 0;
    return redirect(302, "http://u:s3cret@127.0.0.1:" + std::to_string(self->port()) + "/hop" +
                             std::to_string(n + 1));
  });
  self = &peer;
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Get \"http://u:***@127.0.0.1:" + std::to_string(peer.port()) +
                                      "/hop10\": stopped after 10 redirects");
}

TEST(ManagementApiRedirect, NineRedirectsStillArrive) {
  ScriptedPeer peer([](const PeerRequest& request) {
    const int n = request.target.rfind("/hop", 0) == 0 ? std::stoi(request.target.substr(4)) : 0;
    if (n == 9) return PeerAnswer::ok("tenth request");
    return redirect(307, "/hop" + std::to_string(n + 1));
  });
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->body, "tenth request");
  EXPECT_EQ(peer.requestCount(), 10u);
}

TEST(ManagementApiRedirect, AnswersThatEndTheChain) {
  PeerAnswer bare301;
  bare301.status = 301;
  bare301.body = "gone";
  PeerAnswer bare307 = bare301;
  bare307.status = 307;
  PeerAnswer bare308 = bare301;
  bare308.status = 308;
  PeerAnswer emptyLocation = redirect(302, "");
  PeerAnswer badLocation = redirect(302, "http://a b/x");
  PeerAnswer badLocationWithPassword = redirect(302, "http://u:s3cret@a b/x");
  PeerAnswer ftp = redirect(302, "ftp://files/x");

  struct {
    const char* what;
    PeerAnswer answer;
    Reached stage;
    std::string result;  // the error text after the address, or the body
  } cases[] = {
      {"301 without Location", bare301, Reached::SendFailed,
       "301 response missing Location header"},
      {"302 with an empty Location", emptyLocation, Reached::SendFailed,
       "302 response missing Location header"},
      {"307 without Location", bare307, Reached::Answered, "gone"},
      {"308 without Location", bare308, Reached::Answered, "gone"},
      {"a Location that does not parse", badLocation, Reached::SendFailed,
       "failed to parse Location header \"http://a b/x\": parse \"http://a b/x\": invalid "
       "character \" \" in "
       "host name"},
      {"a Location with a password that does not parse", badLocationWithPassword,
       Reached::SendFailed,
       "failed to parse Location header \"http://u:***@a b/x\": parse \"http://u:***@a b/x\": "
       "invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    const std::string address = makeUri(peer.url(), "q");
    const FetchOutcome outcome = fetch(address);
    EXPECT_EQ(reached(outcome), c.stage) << c.what << ": " << describe(outcome);
    if (c.stage == Reached::Answered) {
      EXPECT_EQ(outcome.value().body, c.result) << c.what;
      EXPECT_EQ(outcome.value().status, c.answer.status) << c.what;
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error().text, "Get \"" + address + "\": " + c.result) << c.what;
    }
    EXPECT_EQ(peer.requestCount(), 1u) << c.what;
  }

  // A redirect to a scheme we do not speak fails on that address.
  ScriptedPeer peer({ftp});
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
  EXPECT_EQ(reached(outcome), Reached::SendFailed);
  EXPECT_EQ(outcome.error().text, "Get \"ftp://files/x\": unsupported protocol scheme \"ftp\"");
}

TEST(ManagementApiRedirect, AuthorizationStaysWithTheFirstHostAndPort) {
  // start -> other (another port) -> start again: the other peer never sees
  // the credentials; back on the first host and port they are sent again.
  std::string otherUrl, startUrl;
  ScriptedPeer start([&](const PeerRequest& request) {
    if (request.target.rfind("/api/", 0) == 0) return redirect(302, otherUrl + "/elsewhere");
    return PeerAnswer::ok("home again");
  });
  ScriptedPeer other([&](const PeerRequest&) { return redirect(303, startUrl + "/back"); });
  otherUrl = other.url();
  startUrl = start.url();

  const std::string host = "127.0.0.1:" + std::to_string(start.port());
  const FetchOutcome outcome = fetch(makeUri("http://bob:secret@" + host, "q"));
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->body, "home again");

  ASSERT_EQ(other.requestCount(), 1u);
  const PeerRequest away = other.requests()[0];
  EXPECT_FALSE(away.hasHeader("Authorization")) << away.raw;
  // The Referer names the previous address without its user information.
  EXPECT_EQ(away.header("Referer"), "http://" + host + "/api/queues?page=1&name=q");

  ASSERT_EQ(start.requestCount(), 2u);
  const PeerRequest back = start.requests()[1];
  EXPECT_EQ(back.target, "/back");
  EXPECT_EQ(back.header("Authorization"), "Basic dXNlcjprZWx2b3E=");
  EXPECT_EQ(back.header("Referer"), otherUrl + "/elsewhere");
  for (const PeerRequest& request : {away, back}) {
    EXPECT_EQ(request.raw.find("secret"), std::string::npos) << request.raw;
    EXPECT_EQ(request.raw.find("bob"), std::string::npos) << request.raw;
  }
}

TEST(ManagementApiRedirect, AnAddressLendsNoCredentialsToNamesEndingInIt) {
  // Every request goes through a proxy on loopback, which sees each
  // request's headers whatever host it names, so names that resolve nowhere
  // here still show where the credentials would have gone; nothing leaves
  // loopback (192.0.2.1 is a documentation address, answered by the proxy).
  ScriptedPeer proxy([](const PeerRequest& request) {
    if (request.target.find("/api/") == std::string::npos) return PeerAnswer::ok("{}");
    const std::string origin = request.target.substr(0, request.target.find("/api/"));
    const std::string scheme = "http://";
    return redirect(302, scheme + "evil." + origin.substr(scheme.size()) + "/next");
  });
  TransportSettings settings;
  settings.proxyEnvironment = [&proxy] {
    ProxyEnvironment environment;
    environment.httpProxy = proxy.url();
    return environment;
  };
  DiagnosticLog log;
  ManagementTransport transport(log, settings);
  struct {
    std::string first;
    bool sent;
  } cases[] = {
      {"http://192.0.2.1:15672", false},
      {"http://broker.test:15672", true},
  };
  for (const auto& c : cases) {
    const std::size_t before = proxy.requestCount();
    const FetchOutcome outcome = fetch(makeUri(c.first, "q"), "user", "kelvoq", &transport);
    ASSERT_EQ(reached(outcome), Reached::Answered) << c.first << ": " << describe(outcome);
    ASSERT_EQ(proxy.requestCount(), before + 2) << c.first;
    const PeerRequest away = proxy.requests()[before + 1];
    EXPECT_EQ(away.target, "http://evil." + c.first.substr(7) + "/next");
    EXPECT_EQ(away.hasHeader("Authorization"), c.sent) << c.first << "\n" << away.raw;
  }
}

TEST(ManagementApiRedirect, OnlyAShortRedirectBodyIsReadForReuse) {
  struct {
    const char* what;
    std::string body;
    PeerAnswer::Framing framing;
    int connections;
  } cases[] = {
      {"2048 bytes with a length", std::string(2048, 'r'), PeerAnswer::Framing::Length, 1},
      {"2049 bytes with a length", std::string(2049, 'r'), PeerAnswer::Framing::Length, 2},
      {"short and chunked", std::string(100, 'r'), PeerAnswer::Framing::Chunked, 1},
      {"long and chunked", std::string(5000, 'r'), PeerAnswer::Framing::Chunked, 2},
  };
  for (const auto& c : cases) {
    PeerAnswer moved = redirect(302, "/next");
    moved.body = c.body;
    moved.framing = c.framing;
    moved.chunkSize = 1000;
    ScriptedPeer peer([&](const PeerRequest& request) {
      return request.target == "/next" ? PeerAnswer::ok("done") : moved;
    });
    const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
    ASSERT_EQ(reached(outcome), Reached::Answered) << c.what << ": " << describe(outcome);
    EXPECT_EQ(outcome->body, "done") << c.what;
    EXPECT_EQ(peer.connectionCount(), c.connections) << c.what;
  }
}

TEST(ManagementApiRedirect, ARedirectBodyCutShortStillRedirects) {
  PeerAnswer moved = redirect(301, "/next");
  moved.body = std::string(100, 'r');
  moved.cutAfter = 10;
  ScriptedPeer peer([&](const PeerRequest& request) {
    return request.target == "/next" ? PeerAnswer::ok("done") : moved;
  });
  const FetchOutcome outcome = fetch(makeUri(peer.url(), "q"));
  ASSERT_EQ(reached(outcome), Reached::Answered) << describe(outcome);
  EXPECT_EQ(outcome->body, "done");
  EXPECT_EQ(peer.connectionCount(), 2);
}

// One loopback port that speaks both https and plain http, as a server
// that looks at the first byte of each connection does: a TLS handshake
// (0x16) is passed on to the TLS server at `tlsPort`, anything else is taken
// for plain HTTP, kept, and answered with a listing.
class BothProtocolsOnOnePort {
 public:
  BothProtocolsOnOnePort(int port, int tlsPort) : tlsPort_(tlsPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on port " << port;
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~BothProtocolsOnOnePort() {
    ::close(stop_[1]);
    acceptor_.join();
    for (std::thread& t : servers_) t.join();
    ::close(stop_[0]);
    ::close(listener_);
  }

  int tlsConnections() const { return tlsConnections_; }
  // What each plain connection brought.
  std::vector<std::string> plainBytes() const {
    std::lock_guard lock(mutex_);
    return plain_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Waits for `fd` to have bytes (or its end); false when told to stop.
  bool readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, 10'000) > 0 && p[1].revents == 0;
  }

  void acceptLoop() {
    while (readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) servers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    unsigned char first = 0;
    if (readable(client) && ::recv(client, &first, 1, MSG_PEEK) == 1) {
      if (first == 0x16) {
        ++tlsConnections_;
        relayToTls(client);
      } else {
        answerPlain(client);
      }
    }
    ::close(client);
  }

  void relayToTls(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(tlsPort_);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Until either side ends.
      char buffer[16384];
      for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 3, 10'000) <= 0 || p[2].revents != 0) break;
        const int from = p[0].revents != 0 ? client : server;
        const int to = from == client ? server : client;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(server);
  }

  void answerPlain(int client) {
    std::string bytes;
    char buffer[4096];
    while (bytes.find("\r\n\r\n") == std::string::npos && readable(client)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      plain_.push_back(bytes);
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 49\r\nConnection: close\r\n\r\n"
        "{\"items\":[{\"name\":\"q\",\"node\":\"n\",\"consumers\":7}]}";
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  const int tlsPort_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> tlsConnections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> plain_;
  std::thread acceptor_;
  std::vector<std::thread> servers_;  // touched by the acceptor only, until it is joined
};

TEST(ManagementApiRedirect, NothingGoesOutInClearAfterHttps) {
  namespace fs = std::filesystem;
  using tavrin::testing_support::TlsServer;
  if (!tavrin::testing_support::haveOpenssl()) GTEST_SKIP() << "no openssl program";
  char pattern[] = "/tmp/tavrin-redirect-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_TRUE(tavrin::testing_support::makeCertificate(dir, "loopback", "IP:127.0.0.1"));
  const int port = tavrin::testing_support::freePort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // What the TLS server answers, by the path asked for.
  fs::create_directories(dir + "/www/api");
  auto serves = [&](const std::string& path, const std::string& answer) {
    std::ofstream(dir + "/www/" + path, std::ios::binary) << answer;
  };
  serves("next", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");

  TransportSettings settings;
  settings.proxyEnvironment = [] { return ProxyEnvironment{}; };
  settings.trustStore = [&dir] { return tavrin::testing_support::readFile(dir + "/loopback.pem"); };
  struct {
    const char* what;
    std::string location;
    std::string failure;  // empty: followed, and answered by the TLS server
  } cases[] = {
      {"to http on the same host and port", "http://u:s3cret@" + host + "/api/queues?page=1&name=q",
       "refusing to follow a redirect from https to http \"http://u:***@" + host +
           "/api/queues?page=1&name=q\""},
      {"to https on the same host and port", "https://" + host + "/next", ""},
  };
  for (const auto& c : cases) {
    serves("api/queues?page=1&name=q",
           "HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
    TlsServer tls(dir + "/loopback.pem", dir + "/loopback.key", {"-HTTP"}, "/dev/null",
                  dir + "/www");
    BothProtocolsOnOnePort peer(port, tls.port());
    DiagnosticLog log;
    ManagementTransport transport(log, settings);
    const FetchOutcome outcome =
        fetch(makeUri("https://bob:pw@" + host, "q"), "guest", "Secr3tZ", &transport);
    // Not a byte in clear: the credentials above all.
    EXPECT_EQ(peer.plainBytes(), std::vector<std::string>{}) << c.what;
    if (c.failure.empty()) {
      ASSERT_EQ(reached(outcome), Reached::Answered) << c.what << ": " << describe(outcome);
      EXPECT_EQ(outcome->body, "{}") << c.what;
      EXPECT_EQ(peer.tlsConnections(), 2) << c.what;
    } else {
      EXPECT_EQ(reached(outcome), Reached::SendFailed) << c.what << ": " << describe(outcome);
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error().text,
                "Get \"https://bob:***@" + host + "/api/queues?page=1&name=q\": " + c.failure)
          << c.what;
      EXPECT_EQ(peer.tlsConnections(), 1) << c.what;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
