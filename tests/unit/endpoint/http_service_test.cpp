// The service in this process, with handlers of the test's own: framing
// over a real connection, the guard around a failing handler, the query
// semicolon line, listen address forms and the accept back-off.

#include "endpoint/http_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "diag/diagnostic_log.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;
using tavrin::testing_support::eventually;
using tavrin::testing_support::localPort;
using tavrin::testing_support::parseAnswer;
using tavrin::testing_support::RawConnection;

using tavrin::testing_support::CapturedLog;

// The last request that the "/seen/" handler got. The handler fills it on a thread of the service
// while the test reads it on its own, so both take the mutex.
struct Seen {
  std::mutex mutex;
  IncomingRequest request;
};

// One instance for the whole program, built on first use, so the handler and the test reach the
// same object.
Seen& seen() {
  static Seen s;
  return s;
}

// The router is static so that it outlasts the function: services started on detached threads work
// with it until the program ends.
const Router& testRouter() {
  static const Router router = [] {
    Router r;
    r.handle("/", [](ResponseWriter& w, const IncomingRequest&) { w.write("root\n"); });
    // 100 lines of 50 bytes make 5000, more than the answer buffer holds, so the answer has no
    // known length. The changing letter makes a lost or swapped line visible.
    r.handle("/big", [](ResponseWriter& w, const IncomingRequest&) {
      for (int i = 0; i < 100; ++i)
        w.write(std::string(49, static_cast<char>('a' + i % 26)) + "\n");
    });
    // These 7 bytes are still in the buffer when the exception is thrown, so nothing has been sent
    // yet.
    r.handle("/boom", [](ResponseWriter& w, const IncomingRequest&) {
      w.write("partial");
      throw std::runtime_error("boom");
    });
    // Here 3000 bytes overflow the buffer, so the head and part of the body are out before the
    // throw. An int is thrown because it carries no message to log.
    r.handle("/boom-late", [](ResponseWriter& w, const IncomingRequest&) {
      w.write(std::string(3000, 'x'));
      throw 42;
    });
    r.handle("/fail", [](ResponseWriter& w, const IncomingRequest&) { w.setStatus(500); });
    r.handle("/seen/", [](ResponseWriter& w, const IncomingRequest& request) {
      std::lock_guard lock(seen().mutex);
      seen().request = request;
      w.write("ok");
    });
    return r;
  }();
  return router;
}

// Starts a service that runs for the rest of the test program, telling
// `log` what it has to tell; its port. The service's thread keeps the log for
// as long as it and its connections may write to it.
unsigned short startService(const std::string& address, std::shared_ptr<DiagnosticLog> log =
                                                            std::make_shared<DiagnosticLog>()) {
  // Shared with the thread, which outlives this call; a promise on the stack would be gone while
  // the thread could still use it.
  auto ready = std::make_shared<std::promise<unsigned short>>();
  auto port = ready->get_future();
  // The captures are copies for the same reason: the thread is detached and goes on after
  // startService returns.
  std::thread([address, ready, log] {
    HttpService service(address, testRouter(), *log);
    bool listening = false;
    service.onListening([&](unsigned short p) {
      listening = true;
      ready->set_value(p);
    });
    const Error error = service.start();
    // start() has returned without ever listening, so port 0 reports the failure; otherwise the
    // caller would wait forever. The flag keeps the promise from being set twice, which would
    // throw.
    if (!listening) ready->set_value(0);
  }).detach();
  return port.get();
}

// Each test gets its own service on a free port and its own log, so counts of log lines start at
// zero.
class ServiceInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = startService("127.0.0.1:0", diagnostics_);
    ASSERT_NE(port_, 0);
  }
  std::string get(const std::string& path, const std::string& version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\nHost: t\r\n\r\n";
  }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<DiagnosticLog> diagnostics_ = std::make_shared<DiagnosticLog>(log_);
  unsigned short port_ = 0;
};

TEST_F(ServiceInProcess, LongAnswersAreChunkedAndTheConnectionStays) {
  RawConnection c(port_);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::string(49, static_cast<char>('a' + i % 26)) + "\n";
  // The second round on the same connection works only if the first answer was ended properly and
  // the connection stayed open.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.send(get("/big")));
    const auto answer = parseAnswer(c.readAnswer());
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(answer.hasHeader("Content-Length"));
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, expected);
  }
  // HTTP/1.0 cannot chunk: the end of the connection ends the body.
  RawConnection old(port_);
  ASSERT_TRUE(old.send(get("/big", "HTTP/1.0")));
  // Reading until the connection closes is what marks the end of the body here.
  const std::string raw = old.readAll();
  const auto answer = parseAnswer(raw);
  EXPECT_EQ(answer.statusLine, "HTTP/1.0 200 OK");
  EXPECT_FALSE(answer.hasHeader("Content-Length"));
  EXPECT_FALSE(answer.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(answer.body, expected);
}

TEST_F(ServiceInProcess, StatusSetByAHandler) {
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/fail")));
  const std::string raw = c.readAnswer();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 Internal Server Error\r\nDate: ")) << raw;
  EXPECT_TRUE(raw.ends_with(" GMT\r\nContent-Length: 0\r\n\r\n")) << raw;
}

TEST_F(ServiceInProcess, FailingHandlerIsLoggedAndTheServiceSurvives) {
  RawConnection c(port_);
  // Taken while the connection is open, because the log line names the client by this port.
  const int clientPort = localPort(c.fd());
  ASSERT_TRUE(c.send(get("/boom")));
  // Nothing the handler wrote goes out; the connection closes.
  EXPECT_EQ(c.readAll(), "");
  // The line is written on the service's side and may appear after the client sees the close, so
  // the test waits for it.
  ASSERT_TRUE(eventually([&] { return log_->count("http: panic serving") == 1; }));
  const std::string line = log_->lines().at(0);
  const std::string start =
      "http: panic serving 127.0.0.1:" + std::to_string(clientPort) + ": boom\nthread ";
  // The first 20 characters of the line are left out of the comparison.
  EXPECT_EQ(line.substr(20, start.size()), start);
  // After the fixed start, the thread text may take up to 65536 bytes, plus the final line break.
  EXPECT_LE(line.size(), 20 + start.size() + 65536 + 1);
  EXPECT_EQ(line.back(), '\n');

  // What went out before the failure stays out; the chunked body is never
  // finished.
  RawConnection late(port_);
  ASSERT_TRUE(late.send(get("/boom-late")));
  const std::string partial = late.readAll();
  EXPECT_TRUE(partial.starts_with("HTTP/1.1 200 OK\r\n")) << partial;
  EXPECT_EQ(partial.find("\r\n0\r\n\r\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return log_->count("http: panic serving") == 2; }));
  // The first failure is logged with its message "boom"; only the thrown int is unknown, hence one
  // match out of two lines.
  EXPECT_EQ(log_->count(": unknown exception\nthread "), 1u);

  // A fresh connection shows that the failures ended their own connections and not the service.
  RawConnection next(port_);
  ASSERT_TRUE(next.send(get("/")));
  EXPECT_EQ(parseAnswer(next.readAnswer()).body, "root\n");
}

// A log whose writes throw: the first `failures` of them, or every one when
// `failures` is negative. The other writes are kept.
class ThrowingLog final : public LogDestination {
 public:
  explicit ThrowingLog(int failures) : failures_(failures) {}
  LogWriteResult write(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex_);
      // A negative count is never lowered, so it throws every time. The throw comes before the
      // line is kept, so failed lines do not appear in kept.
      if (failures_ != 0) {
        if (failures_ > 0) --failures_;
        throw std::runtime_error("no room for the line");
      }
    }
    return kept.write(bytes);
  }
  CapturedLog kept;

 private:
  std::mutex mutex_;
  int failures_;
};

TEST_F(ServiceInProcess, AFailureOutsideTheHandlerEndsTheConnectionWithALine) {
  // The panic line itself fails: the connection ends on a failure of the
  // service, not of the handler.
  auto log = std::make_shared<ThrowingLog>(1);
  // Swapped in while the service runs. Its single failure hits the panic line, so the next line,
  // about the ended connection, is the only one kept.
  diagnostics_->setLogDestination(log);
  RawConnection c(port_);
  const int clientPort = localPort(c.fd());
  ASSERT_TRUE(c.send(get("/boom")));
  EXPECT_EQ(c.readAll(), "");
  ASSERT_TRUE(eventually([&] { return log->kept.lines().size() == 1; }));
  const std::string line = log->kept.lines().at(0);
  EXPECT_EQ(line.substr(20), "http: connection from 127.0.0.1:" + std::to_string(clientPort) +
                                 " ended: no room for the line\n");

  RawConnection next(port_);
  ASSERT_TRUE(next.send(get("/")));
  EXPECT_EQ(parseAnswer(next.readAnswer()).body, "root\n");
}

TEST_F(ServiceInProcess, ALineThatCannotBeWrittenDoesNotEndTheService) {
  // With -1 both the panic line and the line about the ended connection fail, and the service
  // still has to answer the next client.
  diagnostics_->setLogDestination(std::make_shared<ThrowingLog>(-1));
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/boom")));
  EXPECT_EQ(c.readAll(), "");

  RawConnection next(port_);
  ASSERT_TRUE(next.send(get("/")));
  EXPECT_EQ(parseAnswer(next.readAnswer()).body, "root\n");
}

TEST_F(ServiceInProcess, SemicolonInQueryIsLoggedOncePerRequest) {
  const std::string semicolonLine =
      "http: URL query contains semicolon, which is no longer a supported separator; parts of "
      "the query may be stripped when parsed; see ";
  RawConnection c(port_);
  // Two of the three queries contain a semicolon, hence two lines, and each request is answered as
  // usual.
  for (const char* path : {"/?a;b", "/?a=b", "/?x=1;y=2"}) {
    ASSERT_TRUE(c.send(get(path)));
    EXPECT_EQ(parseAnswer(c.readAnswer()).body, "root\n") << path;
  }
  ASSERT_TRUE(eventually([&] { return log_->count(semicolonLine) == 2; }));
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.substr(20, semicolonLine.size()), semicolonLine);
    // The first line break is the last character, so each message is one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
  // A semicolon in the path is no query.
  ASSERT_TRUE(c.send(get("/a;b")));
  c.readAnswer();
  ASSERT_TRUE(c.send(get("/?")));
  c.readAnswer();
  // Both answers have been read by now, and the count is still the 2 from before.
  EXPECT_EQ(log_->count(semicolonLine), 2u);
}

TEST_F(ServiceInProcess, HandlerSeesTheDecodedPathAndTheRequest) {
  RawConnection c(port_);
  const int clientPort = localPort(c.fd());
  // The path is decoded, with %41 becoming A and %20 a space, while the query is handed over as
  // sent, semicolon included.
  ASSERT_TRUE(
      c.send("PUT /seen/%41%20b?q=%41;x HTTP/1.1\r\nHost: t\r\nX-Thing:  v \r\n"
             "Content-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "ok");
  std::lock_guard lock(seen().mutex);
  const IncomingRequest& r = seen().request;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/seen/A b");
  EXPECT_EQ(r.rawQuery, "q=%41;x");
  EXPECT_EQ(r.remoteAddress, "127.0.0.1:" + std::to_string(clientPort));
  ASSERT_EQ(r.headers.size(), 3u);
  // Headers keep the order in which they arrived, after Host here, and the blanks around the value
  // are removed.
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Thing", "v"}));
}

TEST(ServiceListenForms, Ipv6LoopbackBothFamiliesAndHostName) {
  const unsigned short v6 = startService("[::1]:0");
  ASSERT_NE(v6, 0);
  RawConnection six("::1", v6);
  ASSERT_TRUE(six.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(parseAnswer(six.readAnswer()).body, "root\n");
  // A listener on [::1] must not accept IPv4, so this connection attempt has to fail.
  EXPECT_THROW(RawConnection("127.0.0.1", v6), std::runtime_error);

  // No host: every local address, both families.
  const unsigned short every = startService(":0");
  ASSERT_NE(every, 0);
  for (const char* address : {"127.0.0.1", "::1"}) {
    RawConnection c(address, every);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(parseAnswer(c.readAnswer()).body, "root\n") << address;
  }

  const unsigned short named = startService("localhost:0");
  ASSERT_NE(named, 0);
  RawConnection four("127.0.0.1", named);
  ASSERT_TRUE(four.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(parseAnswer(four.readAnswer()).body, "root\n");
}

// start() returns an error here instead of serving; if it went on to listen, the test would hang.
TEST(ServiceStart, UnusableAddressesEndTheStartAtOnce) {
  Router router;
  DiagnosticLog log;
  EXPECT_EQ(HttpService("9201", router, log).start().text,
            "listen tcp: address 9201: missing port in address");
  // This service keeps the port for the rest of the program, so the second one on the same address
  // cannot bind it.
  const unsigned short held = startService("127.0.0.1:0");
  const std::string address = "127.0.0.1:" + std::to_string(held);
  EXPECT_EQ(HttpService(address, router, log).start().text,
            "listen tcp " + address + ": bind: address already in use");
}

// From zero the first delay is 5ms and each later one doubles. After 640ms the double would be
// 1280ms, so the limit of one second applies and stays.
TEST(AcceptBackOff, DelaysDoubleUpToOneSecond) {
  std::vector<std::string> printed;
  std::chrono::milliseconds delay(0);
  for (int i = 0; i < 11; ++i) {
    delay = nextAcceptDelay(delay);
    printed.push_back(delayText(delay));
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                               "320ms", "640ms", "1s", "1s", "1s"}));
  // These pass with time or concern a single connection, so accepting again makes sense; the codes
  // below mean that the listening socket itself is unusable.
  for (int code : {EMFILE, ENFILE, EINTR, ECONNRESET, ECONNABORTED, EAGAIN, ETIMEDOUT})
    EXPECT_TRUE(isTemporaryAcceptError(code)) << code;
  for (int code : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP})
    EXPECT_FALSE(isTemporaryAcceptError(code)) << code;
}

}  // namespace
