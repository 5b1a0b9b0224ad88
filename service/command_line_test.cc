#include "service/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv {
namespace {

TEST(CommandLineTest, SelectsTheRoleFromTheArguments) {
  struct Case {
    std::vector<std::string> arguments;
    Role expected;
    std::string userName = {};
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
      {{"-adduser", "admin"}, Role::kAddUser, "admin"},
      {{"-ADDUSER", "Admin"}, Role::kAddUser, "Admin"},
      {{"-passwd", "admin"}, Role::kChangePassword, "admin"},
      {{"-PassWd", "x y"}, Role::kChangePassword, "x y"},
      {{"-deluser", "admin"}, Role::kDeleteUser, "admin"},
      {{"-deluser", ""}, Role::kDeleteUser, ""},
      {{"-listusers"}, Role::kListUsers},
      {{"-ListUsers"}, Role::kListUsers},
      // The account options take their arguments whatever their count.
      {{"-adduser"}, Role::kUsage},
      {{"-passwd"}, Role::kUsage},
      {{"-deluser", "a", "b"}, Role::kUsage},
      {{"-listusers", "admin"}, Role::kUsage},
      {{"-adduser-", "admin"}, Role::kService},
      {{"adduser", "admin"}, Role::kService},
      {{"-adduse"}, Role::kUsage},
      {{"-install", "-adduser", "admin"}, Role::kService},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Command command = ParseCommandLine(c.arguments);
    EXPECT_EQ(command.role, c.expected);
    EXPECT_EQ(command.userName, c.userName);
  }
}

TEST(CommandLineTest, CaseFoldingIsOnlyForAsciiLetters) {
  // "-ınstall" with a dotless i (UTF-8 0xC4 0xB1) is no option.
  EXPECT_EQ(ParseCommandLine({"-\xC4\xB1nstall"}).role, Role::kUsage);
  // Bytes that differ from the letters by 32 but are not letters.
  EXPECT_EQ(ParseCommandLine({"\rinstall"}).role, Role::kUsage);
}

TEST(CommandLineTest, UsageTextIsTheSixLinesAndTheAccountCommands) {
  std::ostringstream out;
  PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage:QVR Proxy [Option]\n"
            "Options:\n"
            "\t-install    to install this service.\n"
            "\t-uninstall  to install this service.\n"
            "\t-start      to start QVR Proxy.\n"
            "\t-stop\t\t  to stop QVR Proxy.\n"
            "\t-adduser NAME  to add a console user.\n"
            "\t-passwd NAME   to change a console user's password.\n"
            "\t-deluser NAME  to delete a console user.\n"
            "\t-listusers     to list the console users.\n");
}

}  // namespace
}  // namespace qv
