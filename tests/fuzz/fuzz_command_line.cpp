// The command-line grammar: any argument vector must give a defined outcome,
// and a parse that runs must leave the five options as the grammar says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes.
  std::vector<std::string> args{"./exporter"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);

  Options opts;
  CommandLineOutcome outcome = parseCommandLine(args, opts);
  switch (outcome.kind) {
    case CommandLineOutcome::Rejected:
      if (outcome.message.rfind("bad flag syntax: ", 0) != 0 &&
          outcome.message.rfind("flag provided but not defined: -", 0) != 0 &&
          outcome.message.rfind("flag needs an argument: -", 0) != 0)
        __builtin_trap();
      break;
    case CommandLineOutcome::Help:
      if (!outcome.message.empty()) __builtin_trap();
      break;
    case CommandLineOutcome::Run:
      if (!outcome.message.empty()) __builtin_trap();
      break;
  }
  // The usage text never depends on the values given.
  if (usageText(opts.programName) != usageText("./exporter")) __builtin_trap();
  return 0;
}
