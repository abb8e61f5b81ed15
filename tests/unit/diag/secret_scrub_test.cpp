// The secrets the process knows, kept out of every diagnostic line: every
// spelling a text may give them, and the log applying the scrub to each line
// before it is cut.

#include "diag/secret_scrub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "diag/diagnostic_log.hpp"

namespace {

using namespace tavrin;
using testing_support::CapturedLog;

std::string scrub(const std::vector<std::string>& secrets, const std::string& message) {
  const std::optional<std::string> out = SecretScrub(secrets).scrubbed(message);
  return out ? *out : message;
}

TEST(SecretScrub, EverySpellingOfASecretIsMasked) {
  struct {
    const char* what;
    std::vector<std::string> secrets;
    std::string message;
    std::string scrubbed;
  } cases[] = {
      {"as it is, anywhere in a text",
       {"Secr3tA"},
       "Unsupported proxy syntax in 'http://pu:Secr3tA@a<b:3128'",
       "Unsupported proxy syntax in 'http://pu:***@a<b:3128'"},
      {"each time it appears", {"Secr3tA"}, "Secr3tA x Secr3tA", "*** x ***"},
      {"percent-escaped, upper case", {"p/ss:w@rd"}, "u:p%2Fss%3Aw%40rd@h", "u:***@h"},
      {"percent-escaped, lower case", {"p/ss:w@rd"}, "u:p%2fss%3aw%40rd@h", "u:***@h"},
      {"some bytes escaped, some not", {"p/ss:w@rd"}, "u:%70/ss%3aw@%72d@h", "u:***@h"},
      {"every byte escaped", {"abcd"}, "x%61%62%63%64x", "x***x"},
      {"a percent sign as itself or escaped", {"ab%cd"}, "ab%cd ab%25cd", "*** ***"},
      {"quoted: a double quote and a backslash", {"a\"b\\c"}, "\"a\\\"b\\\\c\"", "\"***\""},
      {"quoted: control bytes", {"a\nb\x01"}, "\"a\\nb\\x01\"", "\"***\""},
      {"quoted: a byte that is not UTF-8",
       {"ab\xff"
        "c"},
       "\"ab\\xffc\" \"ab\\xFFc\"",
       "\"***\" \"***\""},
      {"quoted: a character that does not print", {"ab\u200b"}, "\"ab\\u200b\"", "\"***\""},
      {"spellings that overlap or touch are one mask", {"abcabc", "cabd"}, "xabcabcabdx", "x***x"},
      {"two secrets, one inside the other",
       {"Secr3t", "Secr3tLonger"},
       "Secr3tLonger Secr3t",
       "*** ***"},
      {"a near miss stays", {"Secr3tA"}, "Secr3t Secr3tB %53ecr3t", "Secr3t Secr3tB %53ecr3t"},
      {"an escape that decodes to something else stays", {"abcd"}, "ab%64d", "ab%64d"},
      {"no secrets", {}, "anything", "anything"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(c.secrets, c.message), c.scrubbed) << c.what;
  }
}

TEST(SecretScrub, SecretsShorterThanFourBytesAreLeftAlone) {
  // Masking every "pw" would mangle words and statuses, and the masks would
  // show where the password stands.
  EXPECT_EQ(scrub({"pw", "401", ""}, "pw 401 status"), "pw 401 status");
  EXPECT_EQ(scrub({"pw", "4012"}, "pw 4012"), "pw ***");
  EXPECT_TRUE(SecretScrub({"abc", ""}).empty());
  EXPECT_FALSE(SecretScrub({"abcd"}).empty());
  EXPECT_FALSE(SecretScrub({"abc"}).scrubbed("abc"));
}

TEST(DiagnosticLogSecrets, EveryLineIsScrubbedWhateverWroteIt) {
  auto captured = std::make_shared<CapturedLog>();
  DiagnosticLog log(captured, [] { return std::time_t{0}; });
  log.setSecrets(SecretScrub({"Secr3tA", "p@ss/w0rd"}));
  log.logLine("Get", "\"http://u:p%40ss%2Fw0rd@h/\":", "Unsupported proxy syntax in 'Secr3tA'");
  log.logMessage("quoted \"p@ss/w0rd\"\n");
  const std::vector<std::string> lines = captured->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "Get \"http://u:***@h/\": Unsupported proxy syntax in '***'\n");
  EXPECT_EQ(lines[1].substr(20), "quoted \"***\"\n");
}

TEST(DiagnosticLogSecrets, AMessageIsScrubbedBeforeItIsCut) {
  // A message full of one secret, too long for a line even once scrubbed:
  // wherever a cut falls, cutting first would leave part of a secret at its
  // edge, which no scrub afterwards could recognise.
  const std::string secret = "QZJWXKVPQZJWXKVPQZJWXKVPQZJWXKVPQZJWXKVPQZJWXKVPQZJWXKVPQZJWXKVP";
  std::string message;
  for (std::size_t masks = 0; masks * 4 < 2 * DiagnosticLog::kMaxMessageBytes; ++masks) {
    message += secret + "-";
  }
  auto captured = std::make_shared<CapturedLog>();
  DiagnosticLog log(captured, [] { return std::time_t{0}; });
  log.setSecrets(SecretScrub({secret}));
  log.logMessage(message);
  const std::vector<std::string> lines = captured->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = lines[0].substr(20);
  EXPECT_EQ(line.find_first_of("QZJWXKVP"), std::string::npos) << line.substr(0, 200);
  EXPECT_EQ(line.substr(0, 8), "***-***-");
  EXPECT_NE(line.find("cut"), std::string::npos) << "the scrubbed message is cut all the same";
}

}  // namespace
