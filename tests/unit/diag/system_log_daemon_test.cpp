// The system-log connection against the real daemon on /dev/log that
// scripts/test starts; TAVRIN_SYSLOG_FILE names the file where the daemon
// writes facility local7.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "diag/diagnostic_log.hpp"
#include "diag/system_log.hpp"

namespace {

using namespace tavrin;

using namespace std::chrono_literals;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line of the file holding `needle`, waiting up to `limit` for the
// daemon to write it; "" when none came.
std::string lineHolding(const std::string& file, const std::string& needle,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string text = readWhole(file);
    const std::size_t at = text.find(needle);
    // The daemon may write a long line in several pieces: it is taken
    // only once its line feed is there.
    const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      const std::size_t start = text.rfind('\n', at);
      const std::size_t from = start == std::string::npos ? 0 : start + 1;
      return text.substr(from, end - from);
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SystemLogDaemon, ALineThroughDevLogReachesTheDaemonsFile) {
  const char* file = std::getenv("TAVRIN_SYSLOG_FILE");
  if (file == nullptr || *file == '\0')
    GTEST_SKIP() << "TAVRIN_SYSLOG_FILE is not set: no system-log daemon of ours is running "
                    "(scripts/test starts one when /dev/log does not exist yet)";

  std::random_device random;
  const std::string tag = "tavrin-test-" + std::to_string(random()) + std::to_string(random());
  auto opened = openSystemLog(190, tag, "/usr/bin/tavrin-exporter");
  ASSERT_TRUE(opened) << opened.error().text;

  DiagnosticLog log(opened.value());
  log.logLine(Error{"reached the daemon"}, 42);

  const std::string marker = tag + "[" + std::to_string(::getpid()) + "]: ";
  const std::string line = lineHolding(file, marker, 10s);
  ASSERT_FALSE(line.empty()) << "no line with " << marker << " in " << file;
  // "<190>Mmm dd hh:mm:ss TAG[PID]: YYYY/MM/DD hh:mm:ss reached the daemon 42"
  EXPECT_EQ(line.rfind("<190>", 0), 0u) << line;
  const std::size_t at = line.find(marker);
  EXPECT_EQ(at, 5u + 15u + 1u) << line;
  const std::string diagnostic = line.substr(at + marker.size());
  ASSERT_EQ(diagnostic.size(), 20u + std::string("reached the daemon 42").size()) << line;
  EXPECT_EQ(diagnostic.substr(20), "reached the daemon 42") << line;
}

}  // namespace
