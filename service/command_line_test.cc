/*
 * Pins down how arguments select a role and the exact usage text. The table covers letter case,
 * near misses such as a missing dash or a trailing space, and argument counts other than one,
 * where even valid options give the service role.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv {
namespace {

TEST(CommandLineTest, SelectsTheRoleFromTheArguments) {
  struct Case {
    std::vector<std::string> arguments;
    Role expected;
  };
  const Case cases[] = {
      {{}, Role::kService},
      {{"-install"}, Role::kInstall},
      {{"-INSTALL"}, Role::kInstall},
      {{"-Install"}, Role::kInstall},
      {{"-uninstall"}, Role::kUninstall},
      {{"-UnInstall"}, Role::kUninstall},
      {{"-start"}, Role::kStart},
      {{"-stop"}, Role::kStop},
      {{"-STOP"}, Role::kStop},
      {{"-pause"}, Role::kPause},
      {{"-continue"}, Role::kContinue},
      {{"-test"}, Role::kTest},
      {{"-Test"}, Role::kTest},
      {{"install"}, Role::kUsage},
      {{"--install"}, Role::kUsage},
      {{"-install "}, Role::kUsage},
      {{"-inst"}, Role::kUsage},
      {{""}, Role::kUsage},
      {{"-"}, Role::kUsage},
      {{"/install"}, Role::kUsage},
      {{"-install", "now"}, Role::kService},
      {{"-test", "-test"}, Role::kService},
      {{"a", "b", "c"}, Role::kService},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets make an empty argument or a trailing space visible in a failure message.
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(SelectRole(c.arguments), c.expected);
  }
}

// The second check uses a carriage return, 0x0D, which is 32 below the dash, 0x2D. A comparison
// that merely set or ignored that bit would take "\rinstall" for "-install".
TEST(CommandLineTest, CaseFoldingIsOnlyForAsciiLetters) {
  // "-ınstall" with a dotless i (UTF-8 0xC4 0xB1) is no option.
  EXPECT_EQ(SelectRole({"-\xC4\xB1nstall"}), Role::kUsage);
  // Bytes that differ from the letters by 32 but are not letters.
  EXPECT_EQ(SelectRole({"\rinstall"}), Role::kUsage);
}

TEST(CommandLineTest, UsageTextIsTheSixLines) {
  std::ostringstream out;
  PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage:QVR Proxy [Option]\n"
            "Options:\n"
            "\t-install    to install this service.\n"
            "\t-uninstall  to install this service.\n"
            "\t-start      to start QVR Proxy.\n"
            "\t-stop\t\t  to stop QVR Proxy.\n");
}

}  // namespace
}  // namespace qv
