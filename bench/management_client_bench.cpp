// One management API request against a local keep-alive HTTP server: over a
// connection kept idle in the pool, against a new connection each time.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "diag/diagnostic_log.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/transport/management_transport.hpp"

namespace {

using namespace tavrin;

// Answers every request of every connection with the same listing page.
class LocalBroker {
 public:
  LocalBroker() {
    std::string body = "[";
    for (int i = 0; i < 40; ++i) {
      if (i > 0) body += ',';
      body += "{\"name\":\"conference-" + std::to_string(i) +
              "\",\"node\":\"broker@host\",\"consumers\":" + std::to_string(i) + "}";
    }
    body += "]";
    // Content-Length tells the client where the body ends, since the connection stays open after
    // an answer.
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one and getsockname writes it back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Started last: the detached threads read fd_ and answer_ without a lock, so neither may
    // change from here on.
    std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::thread([this, client] { serve(client); }).detach();
      }
    }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Takes a blank line as the end of a request, so only requests without a body are understood.
  // Returns when the client closes or recv fails.
  void serve(int client) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      // One recv may bring part of a request or several: each blank line found gets one answer,
      // and an unfinished rest waits in `pending` for more bytes.
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
    }
    ::close(client);
  }

  int fd_;
  int port_ = 0;
  std::string answer_;
};

// Never deleted, because the detached threads use the object until the process ends.
LocalBroker& broker() {
  static LocalBroker* instance = new LocalBroker();
  return *instance;
}

// The request is built once, before the timed loop, so that only the transport's work is measured.
void fetchLoop(benchmark::State& state, ManagementTransport& transport) {
  Result<ApiRequest> request = buildGetRequest(makeUri(broker().url(), "conference"));
  setBasicAuth(*request, "user", "kelvoq");
  for (auto _ : state) {
    FetchOutcome outcome = transport.get(*request);
    if (!outcome) {
      state.SkipWithError(outcome.error().text.c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(outcome->body.data());
  }
}

// What the transports tell goes to standard error.
DiagnosticLog benchLog;

void BM_FetchOverPooledConnection(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; being
  // static, the transport outlives each call.
  static ManagementTransport transport(benchLog);
  fetchLoop(state, transport);
}

void BM_FetchOverNewConnection(benchmark::State& state) {
  TransportSettings settings;
  settings.pool.maxIdlePerKey = 0;  // every connection is closed when its request ends
  static ManagementTransport transport(benchLog, settings);
  fetchLoop(state, transport);
}

// Real time, because much of a fetch is spent waiting for the server's thread, which this thread's
// CPU time would leave out.
BENCHMARK(BM_FetchOverPooledConnection)->UseRealTime();
BENCHMARK(BM_FetchOverNewConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
