// The HTTP service's handling of what a client sends: each input is the
// whole byte stream of one client connection, served by the very code that
// serves an accepted connection, over a loopback TCP connection. The client
// sends every byte, closes its sending side and reads until the service
// closes. The answers must be a run of framed answers, possibly ended by one
// of the service's fixed refusals: every answer starts with "HTTP/1.", is
// framed by its length, by chunks or by the end of the connection, carries a
// Date, and nothing follows an answer after which the connection closes.
// The serving must end within a bounded time.
//
// Routes: the greeting page at "/" and, at "/metrics", a stand-in that
// writes 64 bytes of a known text per byte of the query (so that answers
// both below and above the 2,048-byte answer buffer occur) and fails with an
// exception when the query holds "panic".

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "endpoint/answer/answer_framing.hpp"
#include "endpoint/connection.hpp"
#include "endpoint/http_service.hpp"
#include "endpoint/request/request_head.hpp"
#include "endpoint/root_handler.hpp"
#include "endpoint/router.hpp"
#include "exporter_texts.hpp"

namespace {

using namespace tavrin;

using boost::asio::ip::tcp;
using tavrin::testing_support::kGreeting;

constexpr std::size_t kStandInBytesPerQueryByte = 64;
constexpr std::size_t kStandInMax = 9000;
constexpr auto kServeLimit = std::chrono::seconds(20);

const std::string& standInText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < kStandInMax; ++i)
      t += "queue_consumers{n=\"" + std::to_string(i) + "\"} 1\n";
    return t;
  }();
  return text;
}

void standInMetrics(ResponseWriter& writer, const IncomingRequest& request) {
  const std::size_t total =
      std::min(request.rawQuery.size() * kStandInBytesPerQueryByte, kStandInMax);
  static constexpr std::size_t kPieces[] = {1, 100, 2047, 3, 700};
  std::size_t at = 0;
  for (std::size_t i = 0; at < total; ++i) {
    const std::size_t n = std::min(kPieces[i % 5], total - at);
    writer.write(std::string_view(standInText()).substr(at, n));
    at += n;
  }
  if (request.rawQuery.find("panic") != std::string::npos)
    throw std::runtime_error("stand-in failure");
}

class Discard final : public LogDestination {
 public:
  LogWriteResult write(std::string_view bytes) override { return {bytes.size(), std::nullopt}; }
};

struct Harness {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  Router router;
  DiagnosticLog log{std::make_shared<Discard>()};

  Harness() {
    router.handle("/", rootHandler);
    router.handle("/metrics", standInMetrics);
  }
};

Harness& harness() {
  static Harness* h = new Harness;  // lives as long as the process
  return *h;
}

[[noreturn]] void finding(const char* what, std::string_view output) {
  std::fprintf(stderr, "request handling breaks a rule: %s\nanswer bytes (%zu):\n", what,
               output.size());
  const std::size_t shown = std::min<std::size_t>(output.size(), 4096);
  for (unsigned char c : output.substr(0, shown))
    std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : (c == '\n' ? "\\n\n" : "\\x%02x"), c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// ---------------------------------------------------------------------------
// Reading the answers back

enum class Parse { Ok, Truncated, Bad };

struct Answer {
  std::string version;
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // names in lower case
  std::size_t bodyStart = 0;

  const std::string* one(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end() || it->second.size() != 1) return nullptr;
    return &it->second.front();
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool isHttpDate(std::string_view d) {
  if (d.size() != 29 || d.substr(3, 2) != ", " || d.substr(25) != " GMT") return false;
  static constexpr std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun";
  static constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (kDays.find(d.substr(0, 3)) == std::string_view::npos) return false;
  if (kMonths.find(d.substr(8, 3)) == std::string_view::npos) return false;
  return isDigits(d.substr(5, 2)) && d[7] == ' ' && d[11] == ' ' && isDigits(d.substr(12, 4)) &&
         d[16] == ' ' && isDigits(d.substr(17, 2)) && d[19] == ':' && isDigits(d.substr(20, 2)) &&
         d[22] == ':' && isDigits(d.substr(23, 2));
}

// The status line and header block at `pos`.
Parse readHead(std::string_view out, std::size_t pos, Answer& a) {
  const std::size_t end = out.find("\r\n\r\n", pos);
  if (end == std::string_view::npos) return Parse::Truncated;
  std::string_view head = out.substr(pos, end + 2 - pos);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  if (status.size() < 13 ||
      (status.substr(0, 9) != "HTTP/1.1 " && status.substr(0, 9) != "HTTP/1.0 "))
    return Parse::Bad;
  if (!isDigits(status.substr(9, 3)) || status[12] != ' ') return Parse::Bad;
  a.version = std::string(status.substr(0, 8));
  a.status = std::stoi(std::string(status.substr(9, 3)));
  if (status.substr(13) != statusText(a.status)) return Parse::Bad;
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return Parse::Bad;
    for (unsigned char c : line)
      if (c == '\r' || c == '\n' || c == 0) return Parse::Bad;
    a.headers[lowerAscii(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
    head.remove_prefix(lineEnd + 2);
  }
  a.bodyStart = end + 4;
  return Parse::Ok;
}

// What a body may hold, given the answer's status and headers.
bool bodyFits(const Answer& a, std::string_view body) {
  if (body.empty()) return true;
  switch (a.status) {
    case 200:
      return body == kGreeting || body == std::string_view(standInText()).substr(0, body.size());
    case 301:
      return body.substr(0, 9) == "<a href=\"" && body.size() >= 9 + 26 &&
             body.substr(body.size() - 26) == "\">Moved Permanently</a>.\n\n";
    case 404:
      return body == "404 page not found\n";
    default:
      return false;
  }
}

struct Reader {
  std::string_view out;
  bool panicked;          // a handler failed: the last answer may stop anywhere
  std::vector<int> memo;  // per position: 0 unknown, 1 good, 2 bad

  explicit Reader(std::string_view o, bool p) : out(o), panicked(p), memo(o.size() + 1, 0) {}

  bool fixedRefusal(std::string_view rest) const {
    static const std::vector<std::string> fixed = {
        std::string(kHeadTooLargeAnswer),
        std::string(kBadRequestAnswer),
        std::string(kUnsupportedTransferEncodingAnswer),
        statusErrorAnswer(400, "missing required Host header"),
        statusErrorAnswer(400, "malformed Host header"),
        statusErrorAnswer(400, "invalid header name"),
        statusErrorAnswer(400, "invalid header value"),
        statusErrorAnswer(505, "unsupported protocol version"),
    };
    for (const std::string& f : fixed)
      if (rest == f) return true;
    return false;
  }

  // Whether the bytes from `pos` to the end read as answers.
  bool from(std::size_t pos) {
    if (pos == out.size()) return true;
    if (memo[pos] != 0) return memo[pos] == 1;
    const bool good = readAt(pos);
    memo[pos] = good ? 1 : 2;
    return good;
  }

  // After one answer: more answers, unless the connection was to close.
  bool next(const Answer& a, std::size_t end) {
    const std::string* connection = a.one("connection");
    const bool closes = a.version == "HTTP/1.0" ? !(connection && *connection == "keep-alive")
                                                : (connection && *connection == "close");
    if (closes) return end == out.size();
    return from(end);
  }

  bool readAt(std::size_t pos) {
    const std::string_view rest = out.substr(pos);
    if (!rest.starts_with("HTTP/1."))
      return panicked && std::string_view("HTTP/1.").starts_with(rest);
    if (fixedRefusal(rest)) return true;
    Answer a;
    const Parse head = readHead(out, pos, a);
    if (head != Parse::Ok) return head == Parse::Truncated && panicked;
    const std::string* date = a.one("date");
    if (!date || !isHttpDate(*date)) return false;
    if (a.status == 301) {
      const std::string* location = a.one("location");
      if (!location || location->empty()) return false;
      for (unsigned char c : *location)
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    const std::string* length = a.one("content-length");
    const std::string* coding = a.one("transfer-encoding");
    if (a.has("content-length") && !length) return false;
    if (length && (a.has("transfer-encoding") || !isDigits(*length))) return false;
    if (a.has("transfer-encoding") && (!coding || *coding != "chunked" || a.version != "HTTP/1.1"))
      return false;
    if (a.has("content-type") && !a.one("content-type")) return false;
    // Both routes' answers are plain text; an empty answer has no type.
    if (a.status == 200 && (coding || (length && *length != "0")) &&
        (!a.one("content-type") || *a.one("content-type") != "text/plain; charset=utf-8"))
      return false;
    if (length && *length == "0" && a.has("content-type")) return false;

    // The answer to a HEAD request has the same head and no body.
    if (next(a, a.bodyStart)) return true;
    if (length) {
      const std::size_t n = std::stoul(*length);
      if (out.size() - a.bodyStart < n) return panicked;
      if (!bodyFits(a, out.substr(a.bodyStart, n))) return false;
      return next(a, a.bodyStart + n);
    }
    if (coding) {
      std::string body;
      std::size_t at = a.bodyStart;
      for (;;) {
        const std::size_t lineEnd = out.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return panicked;
        const std::string_view size = out.substr(at, lineEnd - at);
        if (size.empty() || size.size() > 8 ||
            size.find_first_not_of("0123456789abcdef") != std::string_view::npos)
          return false;
        const std::size_t n = std::stoul(std::string(size), nullptr, 16);
        at = lineEnd + 2;
        if (out.size() - at < n + 2) return panicked;
        if (out.substr(at + n, 2) != "\r\n") return false;
        body.append(out.substr(at, n));
        at += n + 2;
        if (n == 0) break;
      }
      if (!bodyFits(a, body)) return false;
      return next(a, at);
    }
    // No length: an HTTP/1.0 answer that ends with the connection.
    if (a.version != "HTTP/1.0") return false;
    return bodyFits(a, out.substr(a.bodyStart));
  }
};

// ---------------------------------------------------------------------------
// One connection

std::string serve(std::string_view input) {
  Harness& h = harness();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) std::abort();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(h.acceptor.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A busy loopback may refuse a moment while old connections clear.
  int attempts = 0;
  while (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (++attempts == 100) {
      std::perror("the harness cannot connect to the service");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tcp::socket accepted = h.acceptor.accept();
  std::thread server(serveConnection, std::move(accepted), std::cref(h.router), std::ref(h.log));

  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  std::string output;
  std::size_t sent = 0;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(client, SHUT_WR);
    sending = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kServeLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) finding("serving did not end in time", output);
    pollfd p{client, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 100);
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the service has closed
      if (sent == input.size()) sending = false;
      if (!sending) ::shutdown(client, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65536];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed or reset by the service
      }
    }
  }
  server.join();
  // Ended with a reset: a million runs must not leave a million connections
  // waiting out their closing state and use up the loopback's ports.
  linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string output = serve(input);
  static const bool show = std::getenv("FUZZ_SHOW_ANSWERS") != nullptr;  // for looking at one input
  if (show) std::fwrite(output.data(), 1, output.size(), stderr);
  if (output.empty()) return 0;  // the head never ended, or no answer was due
  if (output.substr(0, 7) != "HTTP/1.") finding("an answer does not start with HTTP/1.", output);
  Reader reader(output, input.find("panic") != std::string_view::npos);
  if (!reader.from(0)) finding("the answers do not read as framed answers", output);
  return 0;
}
