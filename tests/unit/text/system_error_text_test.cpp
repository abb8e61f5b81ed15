// The one wording of a system error number, and the lower-case first letter
// that some lines' fixed wording gives it.

#include "text/system_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "text/ascii.hpp"

namespace tavrin {
namespace {

TEST(SystemErrorText, TheSystemsWordingAndItsLowerCaseForm) {
  const struct {
    int code;
    const char* text;
    const char* lowered;
  } cases[] = {
      {EADDRINUSE, "Address already in use", "address already in use"},
      {EACCES, "Permission denied", "permission denied"},
      {EMFILE, "Too many open files", "too many open files"},
      {EAGAIN, "Resource temporarily unavailable", "resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(lowerFirstLetter(systemErrorText(c.code)), c.lowered) << c.code;
  }
  // A number the system has no text for still gets one that names it.
  EXPECT_EQ(systemErrorText(98765), "Unknown error 98765");
}

TEST(SystemErrorText, OnlyAnAsciiCapitalIsLowered) {
  EXPECT_EQ(lowerFirstLetter(""), "");
  EXPECT_EQ(lowerFirstLetter("Name or service not known"), "name or service not known");
  EXPECT_EQ(lowerFirstLetter("already lower"), "already lower");
  EXPECT_EQ(lowerFirstLetter("\xc3\x89tat"), "\xc3\x89tat");  // beyond ASCII: as it is
  EXPECT_EQ(lowerFirstLetter("[A]"), "[A]");
}

}  // namespace
}  // namespace tavrin
