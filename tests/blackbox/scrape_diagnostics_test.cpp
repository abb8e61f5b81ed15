// What a scrape's diagnostic lines meet on their way out: a system log that
// stops reading, standard output and standard error that nobody reads, a
// line too long for one datagram, and the secrets that an address or a proxy
// setting holds. The exporter runs in a mount namespace of its own, its
// system log a socket of the test's or none at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::testing_support;

// How many datagrams a local socket's queue holds beyond the first, before
// a sender would have to wait (10 unless the machine says otherwise).
int datagramQueueLength() {
  std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
  int length = 10;
  in >> length;
  return length;
}

// A datagram socket of the test's, bound in a folder of its own, standing in
// for the system-log daemon; it reads only when asked to.
class SystemLogSocket {
 public:
  SystemLogSocket() {
    char pattern[] = "/tmp/tavrin-syslog-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    path_ = dir_ + "/log";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
  }
  ~SystemLogSocket() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  SystemLogSocket(const SystemLogSocket&) = delete;
  SystemLogSocket& operator=(const SystemLogSocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, waiting up to `limit` for it.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buffer(1 << 20, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }
  // Every datagram queued now.
  std::vector<std::string> queued() {
    std::vector<std::string> all;
    while (auto next = receive(0ms)) all.push_back(*next);
    return all;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// The diagnostic line's message in a frame: after "TAG[PID]: " and the
// line's 20-byte date and time.
std::string messageOf(const std::string& frame) {
  // Facility local7, severity info (see C-syslog-frame).
  EXPECT_TRUE(frame.starts_with("<190>")) << frame.substr(0, 40);
  const std::size_t at = frame.find("]: ");
  if (at == std::string::npos || frame.size() < at + 3 + 20) return "(not a frame) " + frame;
  EXPECT_TRUE(fitsShape(frame.substr(at + 3, 20), "9999/99/99 99:99:99 ")) << frame;
  return frame.substr(at + 3 + 20);
}

std::string scrapeRequest(const std::string& extra = "") {
  return "GET /metrics HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

HttpAnswer scrape(int port, std::chrono::milliseconds limit = 10s) {
  RawConnection c(port);
  c.send(scrapeRequest());
  return parseAnswer(c.readAnswer(false, limit));
}

std::vector<std::string> exporterArgs(int port, const std::string& url) {
  return {"-listen-port", "127.0.0.1:" + std::to_string(port), "-url", url, "-consumer", "q"};
}

const std::string kFailed = "HTTP/1.1 500 Internal Server Error";
constexpr const char* kNoNamespace =
    "this machine lets the test make no mount namespace (or has no /dev/log to stand in for)";

TEST(ScrapeDiagnostics, ASystemLogThatStopsReadingHoldsUpNoScrape) {
  SystemLogSocket log;  // nobody reads it until the end
  std::atomic<bool> refusing{true};
  ScriptedPeer peer([&](const PeerRequest&) {
    PeerAnswer answer = PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":1}]})");
    if (refusing) {
      answer = PeerAnswer::ok(R"({"error":"not_authorized"})");
      answer.status = 401;
    }
    return answer;
  });
  const int port = freePort();
  auto exporter = startWithSystemLogAt(log.path(), exporterArgs(port, peer.url()), port);
  if (!exporter) GTEST_SKIP() << kNoNamespace;

  // More failing scrapes, one diagnostic line each, than the log's queue
  // holds: each answers all the same.
  const int failing = datagramQueueLength() + 2;
  for (int i = 0; i < failing; ++i)
    EXPECT_EQ(scrape(port, 5s).statusLine, kFailed) << "failing scrape " << i + 1;

  // The scraper's timeout is kept whatever the system log does.
  refusing = false;
  const auto start = std::chrono::steady_clock::now();
  RawConnection c(port);
  c.send(scrapeRequest("X-Prometheus-Scrape-Timeout-Seconds: 2\r\n"));
  const HttpAnswer answer = parseAnswer(c.readAnswer(false, 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body,
            "ecallmgr_fs_conferences_shared{conference_name=\"a\", node_name=\"n\"} 1\n");
  EXPECT_LT(took, 2s);

  // The log reads again: it has what its queue held, and the next line that
  // goes through follows one telling how many were dropped meanwhile.
  const std::vector<std::string> held = log.queued();
  ASSERT_LT(held.size(), static_cast<std::size_t>(failing)) << "the queue never filled";
  for (const auto& frame : held)
    EXPECT_NE(messageOf(frame).find("management API answered status 401"), std::string::npos);
  refusing = true;
  EXPECT_EQ(scrape(port).statusLine, kFailed);
  std::vector<std::string> after;
  while (after.size() < 2) {
    auto next = log.receive(5s);
    if (!next) break;
    after.push_back(*next);
  }
  ASSERT_EQ(after.size(), 2u);
  const std::size_t dropped = failing - held.size();
  EXPECT_EQ(messageOf(after[0]),
            std::to_string(dropped) +
                (dropped == 1 ? " diagnostic line was" : " diagnostic lines were") +
                " dropped while the system log was not reading\n");
  EXPECT_NE(messageOf(after[1]).find("management API answered status 401"), std::string::npos);
  EXPECT_TRUE(exporter->running());
}

// A named pipe of the test's that nobody reads: held open for reading and
// writing by the test, and full to the last byte.
class UnreadPipe {
 public:
  UnreadPipe(const std::string& dir, const char* name) : path_(dir + "/" + name) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path_);
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    while (::write(fd_, "#", 1) == 1) {
    }
  }
  ~UnreadPipe() { ::close(fd_); }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  const std::string& path() const { return path_; }

  // Reads what has come, the filling left out, until nothing more comes for
  // half a second.
  std::string read() {
    std::string text;
    pollfd p{fd_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, 500) == 1) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '#') text += buffer[i];
    }
    return text;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The lines of `text`, each without its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(ScrapeDiagnostics, StandardOutputAndErrorThatAreNotReadHoldUpNoScrape) {
  if (::access("/usr/bin/unshare", X_OK) != 0 ||
      runProgram({"/usr/bin/unshare", "--mount", "true"}).status != 0)
    GTEST_SKIP() << kNoNamespace;
  // A value of the wrong kind: `Can not unmarshal JSON` on standard output
  // at every scrape, which answers with the other record.
  ScriptedPeer peer([](const PeerRequest&) {
    return PeerAnswer::ok(
        R"({"items":[{"name":"a","node":"n","consumers":2.5},{"name":"b","node":"n","consumers":3}]})");
  });
  const TempDir folder;
  const std::string& dir = folder.path();
  UnreadPipe out(dir, "out");
  UnreadPipe err(dir, "err");
  // No system log either: every scrape writes `Unix syslog delivery error`
  // to standard error.
  const int port = freePort();
  std::vector<std::string> args = {
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "for p in /dev/log /var/run/syslog /var/run/log; do"
      " if [ -S \"$p\" ]; then mount --bind /dev/null \"$p\" || exit 97; fi; done;"
      " exec \"$0\" \"$@\" >'" +
          out.path() + "' 2>'" + err.path() + "'",
      kExporterBinary};
  for (const std::string& arg : exporterArgs(port, peer.url())) args.push_back(arg);
  Exporter exporter(args, port, {}, "unshare", "/usr/bin/unshare");

  const std::string served =
      "ecallmgr_fs_conferences_shared{conference_name=\"b\", node_name=\"n\"} 3\n";
  auto scrapeWithDeadline = [&] {
    RawConnection c(port);
    c.send(scrapeRequest("X-Prometheus-Scrape-Timeout-Seconds: 2\r\n"));
    return parseAnswer(c.readAnswer(false, 5s));
  };
  int scrapes = 0;
  const HttpAnswer first = scrapeWithDeadline();
  ++scrapes;
  ASSERT_EQ(first.statusLine, "HTTP/1.1 200 OK") << "no answer while the streams are not read";
  EXPECT_EQ(first.body, served);
  const long threads = settledCounts(exporter.pid()).threads;
  // Far more lines than the streams' queues hold: every scrape answers, and
  // no thread is left waiting for a stream.
  for (int i = 0; i < 100; ++i, ++scrapes) {
    const HttpAnswer answer = scrapeWithDeadline();
    ASSERT_EQ(answer.statusLine, "HTTP/1.1 200 OK") << "scrape " << scrapes + 1;
    EXPECT_EQ(answer.body, served);
  }
  EXPECT_EQ(settledCounts(exporter.pid()).threads, threads);

  // The streams are read again: each holds the lines its queue kept; the
  // next line that goes through follows one telling how many were dropped.
  std::string text[2] = {out.read(), err.read()};
  RawConnection c(port);
  c.send(scrapeRequest());
  EXPECT_EQ(parseAnswer(c.readAnswer(false, 10s)).body, served);
  ++scrapes;
  const struct {
    const char* stream;
    UnreadPipe& pipe;
    std::string line;    // what each scrape writes there, the date left out
    std::size_t header;  // the bytes of date and time before each line
  } streams[] = {{"standard output", out, "Can not unmarshal JSON", 0},
                 {"standard error", err, "Unix syslog delivery error", 20}};
  for (int s = 0; s < 2; ++s) {
    const auto& stream = streams[s];
    text[s] += stream.pipe.read();
    const std::vector<std::string> lines = linesOf(text[s]);
    ASSERT_GE(lines.size(), 3u) << stream.stream << ": " << text[s];
    for (std::size_t i = 0; i + 2 < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(stream.header), stream.line) << stream.stream << ", line " << i;
    EXPECT_EQ(lines.back().substr(stream.header), stream.line) << stream.stream;
    // "N lines of standard output were dropped while it was not read"
    const std::string told = lines[lines.size() - 2].substr(stream.header);
    const std::string said =
        std::string(" lines of ") + stream.stream + " were dropped while it was not read";
    ASSERT_TRUE(told.ends_with(said)) << stream.stream << ": " << told;
    const int dropped = std::stoi(told);
    EXPECT_GT(dropped, 0) << stream.stream;
    EXPECT_EQ(told, std::to_string(dropped) + said);
    EXPECT_EQ(static_cast<int>(lines.size()) - 1 + dropped, scrapes) << stream.stream;
    if (stream.header > 0) {
      EXPECT_TRUE(fitsShape(lines[lines.size() - 2].substr(0, 20), "9999/99/99 99:99:99 "));
    }
  }
  EXPECT_TRUE(exporter.running());
}

TEST(ScrapeDiagnostics, ALineTooLongForADatagramIsCutAndDelivered) {
  // A Location of 100,000 control bytes: the line naming it, each byte
  // escaped, would be some 800 KB.
  PeerAnswer redirect;
  redirect.raw = "HTTP/1.1 302 Found\r\nLocation: http://h/" + std::string(100000, '\x01') +
                 "\r\nContent-Length: 0\r\n\r\n";
  constexpr std::size_t kMostMessage = 7788;
  auto expectCut = [&](const std::string& message) {
    EXPECT_LE(message.size(), kMostMessage + 1);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.back(), '\n');
    EXPECT_NE(message.find("\": failed to parse Location header \"http://h/\\x01\\x01"),
              std::string::npos)
        << message.substr(0, 120);
    // The cut in the middle, between escapes; the end keeps the cause.
    const std::size_t marker = message.find(" [cut, ");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_TRUE(message.compare(marker - 4, 4, "\\x01") == 0) << "cut between escapes";
    const std::size_t after = message.find(" bytes in all] ", marker) + 15;
    EXPECT_TRUE(message.compare(after, 4, "\\x01") == 0) << "cut between escapes";
    const std::size_t cause = message.rfind("\\x01\": ");
    ASSERT_NE(cause, std::string::npos) << message.substr(message.size() - 120);
    EXPECT_GT(cause, after);
    EXPECT_EQ(message.find('\n'), message.size() - 1);
  };

  {
    ScriptedPeer peer({redirect});
    SystemLogSocket log;
    const int port = freePort();
    auto exporter = startWithSystemLogAt(log.path(), exporterArgs(port, peer.url()), port);
    if (!exporter) GTEST_SKIP() << kNoNamespace;
    EXPECT_EQ(scrape(port).statusLine, kFailed);
    const std::optional<std::string> frame = log.receive(5s);
    ASSERT_TRUE(frame) << "no line reached the system log";
    expectCut(messageOf(*frame));
  }
  {
    // Where no system log can be reached, the line goes to standard error,
    // cut the same way.
    ScriptedPeer peer({redirect});
    const int port = freePort();
    auto exporter = startWithoutSystemLog(exporterArgs(port, peer.url()), port);
    ASSERT_TRUE(exporter);
    EXPECT_EQ(scrape(port).statusLine, kFailed);
    ASSERT_TRUE(eventually([&] {
      const std::string err = exporter->standardError();
      return err.find(" bytes in all] ") != std::string::npos && err.ends_with("\n");
    })) << exporter->standardError().size()
        << " bytes on standard error";
    const std::string err = exporter->standardError();
    const std::string cantOpen = "Unix syslog delivery error\n";
    ASSERT_EQ(err.substr(20, cantOpen.size()), cantOpen);
    expectCut(err.substr(20 + cantOpen.size() + 20));
  }
}

// The lines of standard error once `part` has shown there; fails when it
// does not within a few seconds.
std::string standardErrorHolding(Exporter& exporter, const std::string& part) {
  EXPECT_TRUE(eventually([&] { return exporter.standardError().find(part) != std::string::npos; }))
      << exporter.standardError();
  return exporter.standardError();
}

TEST(ScrapeDiagnostics, AProxySettingThatCannotBeReadFailsTheScrapesThatNeedIt) {
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://pu:Proxy%zzS3cret@127.0.0.1:1"}, {"http_proxy", ""}};
  const int port = freePort();
  auto exporter =
      startWithoutSystemLog(exporterArgs(port, "http://broker.invalid:15672"), port, env);
  if (!exporter) GTEST_SKIP() << kNoNamespace;
  EXPECT_EQ(scrape(port).statusLine, kFailed);
  const std::string line =
      "Get \"http://broker.invalid:15672/api/queues?page=1&name=q\": invalid proxy setting "
      "HTTP_PROXY=\"http://pu:***@127.0.0.1:1\": invalid URL escape in password\n";
  const std::string err = standardErrorHolding(*exporter, line);
  EXPECT_EQ(err.find("S3cret"), std::string::npos) << err;
  EXPECT_EQ(err.find("resolve"), std::string::npos) << "no attempt without the proxy: " << err;

  // The broker on the loopback address is never proxied: it is reached as
  // ever.
  ScriptedPeer peer({PeerAnswer::ok(R"({"items":[{"name":"a","node":"n","consumers":3}]})")});
  const int direct = freePort();
  Exporter reached(exporterArgs(direct, peer.url()), direct, env);
  const HttpAnswer answer = scrape(direct);
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body,
            "ecallmgr_fs_conferences_shared{conference_name=\"a\", node_name=\"n\"} 3\n");
}

TEST(ScrapeDiagnostics, APasswordInAnAddressWithoutSlashesIsMasked) {
  const struct {
    std::string url;
    std::string line;
  } cases[] = {
      {"user:Secr3tX@127.0.0.1:18801",
       "Get \"user:***@127.0.0.1:18801/api/queues?page=1&name=q\": unsupported protocol scheme "
       "\"user\"\n"},
      {"http:user:Secr3tX@host",
       "Get \"http:user:***@host/api/queues?page=1&name=q\": http: no Host in request URL\n"},
  };
  for (const auto& c : cases) {
    const int port = freePort();
    auto exporter = startWithoutSystemLog(exporterArgs(port, c.url), port);
    if (!exporter) GTEST_SKIP() << kNoNamespace;
    EXPECT_EQ(scrape(port).statusLine, kFailed) << c.url;
    const std::string err = standardErrorHolding(*exporter, c.line);
    EXPECT_EQ(err.find("Secr3tX"), std::string::npos) << err;
  }
}

TEST(ScrapeDiagnostics, NoPasswordTheExporterKnowsReachesALine) {
  // Passwords in mistyped addresses and proxy values, in the HTTP client
  // library's own message, and the broker's password quoted back by a peer:
  // every line the scrape writes shows "***" instead, short passwords
  // included where an address shows them.
  ScriptedPeer quoting({PeerAnswer::redirect(302, "ftp://h/BrokerSecr3t")});
  const std::string noProxy = "http://broker.invalid:15672";
  const struct {
    std::string url;
    std::map<std::string, std::string> env;
    std::string secret;
    std::string shown;  // a piece of the line
  } cases[] = {
      {" http://user:Secr3tA@127.0.0.1:1",
       {},
       "Secr3tA",
       "parse \" http://user:***@127.0.0.1:1/api/queues?page=1&name=q\": first path segment in URL "
       "cannot contain colon\n"},
      {"http:/user:Secr3tB@h",
       {},
       "Secr3tB",
       "Get \"http:/user:***@h/api/queues?page=1&name=q\": http: no Host in request URL\n"},
      {"http:///user:Secr3tC@h", {}, "Secr3tC", "Get \"http:///user:***@h/api/queues"},
      {"http//user:pw@h",
       {},
       ":pw@",
       "Get \"http//user:***@h/api/queues?page=1&name=q\": unsupported protocol scheme \"\"\n"},
      {"http: //user:Secr3tE@h", {}, "Secr3tE", "Get \"http: //user:***@h/api/queues"},
      {noProxy,
       {{"HTTP_PROXY", "http://pu:PxSecr3t@127.0.0.1:99999"}},
       "PxSecr3t",
       "Get \"http://broker.invalid:15672/api/queues?page=1&name=q\": invalid proxy setting "
       "HTTP_PROXY=\"http://pu:***@127.0.0.1:99999\": invalid port \":99999\" after host\n"},
      {noProxy,
       {{"HTTP_PROXY", " http://pu:PxSecr3u@127.0.0.1:3128"}},
       "PxSecr3u",
       "invalid proxy setting HTTP_PROXY=\" http://pu:***@127.0.0.1:3128\": invalid character "
       "\" \" in host name\n"},
      {noProxy,
       {{"http_proxy", "http:///pu:PxSecr3v@127.0.0.1:3128"}},
       "PxSecr3v",
       "invalid proxy setting http_proxy=\"http:///pu:***@127.0.0.1:3128\": no host in proxy "
       "address\n"},
      {noProxy,
       {{"HTTP_PROXY", "http://pu:PxSecr3w@a<b:3128"}},
       "PxSecr3w",
       "'http://pu:***@a<b:3128'"},
      {noProxy, {{"HTTP_PROXY", "http://pu:pw@a<b:3128"}}, ":pw@", "'http://pu:***@a<b:3128'"},
      {quoting.url(),
       {{"RMQ_PASSWORD", "BrokerSecr3t"}},
       "BrokerSecr3t",
       "Get \"ftp://h/***\": unsupported protocol scheme \"ftp\"\n"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"HTTP_PROXY", ""}, {"http_proxy", ""}};
    for (const auto& [name, value] : c.env) env[name] = value;
    const int port = freePort();
    auto exporter = startWithoutSystemLog(exporterArgs(port, c.url), port, env);
    if (!exporter) GTEST_SKIP() << kNoNamespace;
    EXPECT_EQ(scrape(port).statusLine, kFailed) << c.url;
    const std::string err = standardErrorHolding(*exporter, c.shown);
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
  }
}

}  // namespace
