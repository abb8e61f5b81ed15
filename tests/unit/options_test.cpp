#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tavrin;

struct Case {
  std::vector<std::string> args;  // after the program name
  CommandLineOutcome::Kind kind;
  std::string message;
  std::string url = "http://127.0.0.1:15672";
  std::string username = "user";
  std::string listenPort = ":9201";
};

const Case kCases[] = {
    {{}, CommandLineOutcome::Run, ""},
    {{"-url=x", "-url=y"}, CommandLineOutcome::Run, "", "y"},
    {{"--url", "y"}, CommandLineOutcome::Run, "", "y"},
    {{"--url=a=b"}, CommandLineOutcome::Run, "", "a=b"},
    {{"-url="}, CommandLineOutcome::Run, "", ""},
    {{"-url"}, CommandLineOutcome::Rejected, "flag needs an argument: -url"},
    {{"-username", "-password"},
     CommandLineOutcome::Run,
     "",
     "http://127.0.0.1:15672",
     "-password"},
    {{"-listen-port="}, CommandLineOutcome::Run, "", "http://127.0.0.1:15672", "user", ""},
    {{"-listen-port", ""}, CommandLineOutcome::Run, "", "http://127.0.0.1:15672", "user", ""},
    {{"-URL=x"}, CommandLineOutcome::Rejected, "flag provided but not defined: -URL"},
    {{"-u=x"}, CommandLineOutcome::Rejected, "flag provided but not defined: -u"},
    {{"--x=1"}, CommandLineOutcome::Rejected, "flag provided but not defined: -x"},
    {{"---url=x"}, CommandLineOutcome::Rejected, "bad flag syntax: ---url=x"},
    {{"-=x"}, CommandLineOutcome::Rejected, "bad flag syntax: -=x"},
    {{"--=x"}, CommandLineOutcome::Rejected, "bad flag syntax: --=x"},
    // A rejected argument that names the password shows no value.
    {{"---password=S3cretZ"}, CommandLineOutcome::Rejected, "bad flag syntax: ---password=***"},
    {{"-=password=S3cretZ"}, CommandLineOutcome::Rejected, "bad flag syntax: -=password=***"},
    {{"----Password=a=b"}, CommandLineOutcome::Rejected, "bad flag syntax: ----Password=***"},
    {{"---password="}, CommandLineOutcome::Rejected, "bad flag syntax: ---password="},
    {{"---password", "S3cretZ"}, CommandLineOutcome::Rejected, "bad flag syntax: ---password"},
    {{"---passwords=x"}, CommandLineOutcome::Rejected, "bad flag syntax: ---passwords=x"},
    {{"---url=S3cretZ"}, CommandLineOutcome::Rejected, "bad flag syntax: ---url=S3cretZ"},
    {{"--passwrd=S3cretZ"},
     CommandLineOutcome::Rejected,
     "flag provided but not defined: -passwrd"},
    {{"extra", "-url", "x"}, CommandLineOutcome::Run, ""},
    {{"-", "-url", "x"}, CommandLineOutcome::Run, ""},
    {{"", "-url", "x"}, CommandLineOutcome::Run, ""},
    {{"--", "-url", "x"}, CommandLineOutcome::Run, ""},
    {{"-url", "x", "stop", "-bogus"}, CommandLineOutcome::Run, "", "x"},
    {{"-url", "x", "-h"}, CommandLineOutcome::Help, "", "x"},
    {{"-help=no"}, CommandLineOutcome::Help, ""},
    {{"--h"}, CommandLineOutcome::Help, ""},
    {{"-h", "-bogus"}, CommandLineOutcome::Help, ""},
    {{"-bogus", "-h"}, CommandLineOutcome::Rejected, "flag provided but not defined: -bogus"},
};

TEST(CommandLine, GrammarTable) {
  for (const Case& c : kCases) {
    std::vector<std::string> args{"./exporter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Options opts;
    CommandLineOutcome outcome = parseCommandLine(args, opts);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.kind, c.kind) << where;
    EXPECT_EQ(outcome.message, c.message) << where;
    if (c.kind == CommandLineOutcome::Run) {
      EXPECT_EQ(opts.url, c.url) << where;
      EXPECT_EQ(opts.username, c.username) << where;
      EXPECT_EQ(opts.listenPort, c.listenPort) << where;
      EXPECT_EQ(opts.password, "kelvoq") << where;
      EXPECT_EQ(opts.consumer, "ecallmgr_fs_conferences_shared") << where;
    }
    EXPECT_EQ(opts.programName, "./exporter");
  }
}

TEST(CommandLine, UsageTextByteForByte) {
  const std::string expected =
      "Usage of ./exporter:\n"
      "  -consumer string\n"
      "    \tspecify consumer name in rmq (default \"ecallmgr_fs_conferences_shared\")\n"
      "  -listen-port string\n"
      "    \tspecify listen port for exporter (default \":9201\")\n"
      "  -password string\n"
      "    \tspecify password for rmq authentication\n"
      "  -url string\n"
      "    \tspecify your rmq api url (default \"http://127.0.0.1:15672\")\n"
      "  -username string\n"
      "    \tspecify user for rmq authentication (default \"user\")\n";
  EXPECT_EQ(usageText("./exporter"), expected);
}

TEST(CommandLine, PasswordFromEnvironmentUnlessGivenOnCommandLine) {
  struct {
    std::vector<std::string> args;
    const char* environment;
    std::string password;
  } cases[] = {
      {{"x"}, nullptr, "kelvoq"},
      {{"x"}, "from-env", "from-env"},
      {{"x"}, "", ""},
      {{"x", "-password", "from-flag"}, "from-env", "from-flag"},
      {{"x", "-password="}, "from-env", ""},
  };
  for (const auto& c : cases) {
    Options opts;
    CommandLineOutcome outcome = parseCommandLine(c.args, opts);
    applyPasswordEnvironment(outcome, c.environment, opts);
    EXPECT_EQ(opts.password, c.password) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
