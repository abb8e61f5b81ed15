#include "options.hpp"

#include <algorithm>
#include <array>

#include "text/ascii.hpp"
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

// A rejected argument as its message shows it. One that names the password
// option ("---password=S3cret", "-=password=S3cret") has its value shown as
// "***": the message goes to standard error, which a service's journal
// keeps. Masked here, not by the diagnostic log's scrub or the masking of
// addresses (scrape/address/password_masking.hpp): the message goes out
// before the log knows any secret, and holds a flag, not an address.
std::string shownArgument(std::string_view arg) {
  std::string_view name = arg;
  while (!name.empty() && (name[0] == '-' || name[0] == '=')) name.remove_prefix(1);
  const std::size_t eq = name.find('=');
  if (eq == std::string_view::npos || eq + 1 == name.size() ||
      !equalsIgnoringAsciiCase(name.substr(0, eq), "password"))
    return std::string(arg);
  const std::size_t value = arg.size() - name.size() + eq + 1;
  return std::string(arg.substr(0, value)) + "***";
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
      outcome.message = "bad flag syntax: " + shownArgument(arg);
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

// Byte for byte, since operators and wrappers read it from the journal after a
// rejected command line: docs/contract.md, C-usage.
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
