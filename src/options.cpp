#include "options.hpp"

#include <algorithm>
#include <array>

#include "text/quote.hpp"

namespace tavrin {

namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  std::string Options::*field;
  bool showDefault;
};

// Registration order; the usage text sorts by name.
constexpr std::array<OptionSpec, 5> kOptionTable{{
    {"listen-port", "specify listen port for exporter", &Options::listenPort, true},
    {"url", "specify your rmq api url", &Options::url, true},
    {"username", "specify user for rmq authentication", &Options::username, true},
    {"password", "specify password for rmq authentication", &Options::password, false},
    {"consumer", "specify consumer name in rmq", &Options::consumer, true},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& option : kOptionTable) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

CommandLineOutcome parseCommandLine(const std::vector<std::string>& args, Options& opts) {
  CommandLineOutcome outcome;
  if (!args.empty()) opts.programName = args[0];
  std::size_t next = 1;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++next;
      break;
    }
    std::string_view rest(arg);
    rest.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      outcome.kind = CommandLineOutcome::Rejected;
      outcome.message = "bad flag syntax: " + arg;
      return outcome;
    }
    ++next;
    std::string_view name = rest;
    bool hasValue = false;
    std::string_view value;
    if (auto eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      hasValue = true;
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        outcome.kind = CommandLineOutcome::Help;
        return outcome;
      }
      outcome.kind = CommandLineOutcome::Rejected;
      outcome.message = "flag provided but not defined: -" + std::string(name);
      return outcome;
    }
    if (!hasValue) {
      if (next >= args.size()) {
        outcome.kind = CommandLineOutcome::Rejected;
        outcome.message = "flag needs an argument: -" + std::string(name);
        return outcome;
      }
      value = args[next++];
    }
    opts.*(option->field) = std::string(value);
    if (option->field == &Options::password) outcome.passwordGiven = true;
  }
  return outcome;
}

std::string usageText(std::string_view programName) {
  std::array<const OptionSpec*, kOptionTable.size()> sorted{};
  for (std::size_t i = 0; i < kOptionTable.size(); ++i) sorted[i] = &kOptionTable[i];
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
  const Options defaults;
  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const OptionSpec* option : sorted) {
    out += "  -";
    out += option->name;
    out += " string\n    \t";
    out += option->help;
    const std::string& def = defaults.*(option->field);
    if (option->showDefault && !def.empty()) {
      out += " (default " + quoteText(def) + ")";
    }
    out += '\n';
  }
  return out;
}

void applyPasswordEnvironment(const CommandLineOutcome& outcome, const char* value, Options& opts) {
  if (!outcome.passwordGiven && value != nullptr) opts.password = value;
}

}  // namespace tavrin
