/*
 * Checks that arguments are copied literally and that long and empty texts come out whole.
 */
#include "service/console_print.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv {
namespace {

TEST(ConsolePrintTest, ArgumentsAreNeverFormats) {
  std::ostringstream out;
  // If the folder text were formatted a second time, its "%s" and "%n" would read arguments that
  // do not exist.
  Print(out, "%s|%d\n", "/srv/100%s%n%d/", 5);
  EXPECT_EQ(out.str(), "/srv/100%s%n%d/|5\n");
}

TEST(ConsolePrintTest, TextsOfAnyLengthAreWhole) {
  std::string big(100000, 'z');
  EXPECT_EQ(FormatText("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(FormatText("%s", ""), "");
}

}  // namespace
}  // namespace qv
