#pragma once
// The exporter's five options and the command-line grammar that sets them.
// main reads them once, into its own value, and gives each piece it builds
// the values that piece needs.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct Options {
  std::string programName;  // argument 0 exactly as received
  std::string listenPort = ":9201";
  std::string url = "http://127.0.0.1:15672";
  std::string username = "user";
  std::string password = "kelvoq";
  std::string consumer = "ecallmgr_fs_conferences_shared";
};

struct CommandLineOutcome {
  enum Kind { Run, Help, Rejected } kind = Run;
  std::string message;         // the rejection message, without line feed
  bool passwordGiven = false;  // -password appeared on the command line
};

// Reads the arguments after argument 0 into `opts` (argv[0] becomes the
// program name). Never prints and never exits: main acts on the outcome.
CommandLineOutcome parseCommandLine(const std::vector<std::string>& args, Options& opts);

// The usage text, byte for byte, for the given program name.
std::string usageText(std::string_view programName);

// The password taken from the environment when the command line gave none,
// so that it need not show in the process list.
inline constexpr const char* kPasswordEnvironmentVariable = "RMQ_PASSWORD";

// Applies that variable's value (null when unset) unless -password was given.
void applyPasswordEnvironment(const CommandLineOutcome& outcome, const char* value, Options& opts);

}  // namespace tavrin
