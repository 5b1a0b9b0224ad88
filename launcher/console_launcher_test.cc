/*
 * Runs ConsoleLauncher on an in-memory file system with an opener that records the URL instead of
 * starting a browser. The fixture's Run builds a fresh launcher for each call, but the files, the
 * opened URLs and the error text belong to the fixture, so the results of several runs in one test
 * add up. The tests then compare the URLs, the order of the file reads and the error text. Two
 * tests build the launcher themselves because they need their own host address check.
 */
#include "launcher/console_launcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <vector>

#include "testing/memory_file_system.h"

namespace qv {
namespace {

class ConsoleLauncherTest : public testing::Test {
 protected:
  // `openResult` is what the opener reports: 0 for a URL that was taken, otherwise an error
  // number, which the launcher turns into exit code 1.
  int Run(const std::string& folder, int openResult = 0) {
    ConsoleLauncher launcher(
        m_files,
        [&](const std::string& url) {
          // Recorded before the result is returned, so a refused URL shows up in the list as well.
          m_urls.push_back(url);
          return openResult;
        },
        m_errors);
    return launcher.Run(folder);
  }

  // The paths read, in order.
  std::vector<std::string> Reads() const {
    std::vector<std::string> paths;
    for (const std::string& call : m_files.Calls()) {
      // With position 0, rfind matches only at the start of the call, so this is a prefix test; 8
      // is the length of "ReadAll " with its blank.
      if (call.rfind("ReadAll ", 0) == 0) paths.push_back(call.substr(8));
    }
    return paths;
  }

  MemoryFileSystem m_files;
  std::vector<std::string> m_urls;
  std::ostringstream m_errors;
};

TEST_F(ConsoleLauncherTest, TheSettingsBesideTheProgramGiveThePort) {
  // The port is written in hexadecimal: 1f90 is 8080.
  m_files.AddFile("/usr/lib/qvrlbnsvr/qvrlbnsvr.conf",
                  "<root>\n    <configport>1f90</configport>\n</root>\n");
  EXPECT_EQ(Run("/usr/lib/qvrlbnsvr/"), 0);
  EXPECT_EQ(m_urls, std::vector<std::string>{"http://localhost:8080/"});
  // A service that has not written its address file yet: the settings.
  EXPECT_EQ(Reads(), (std::vector<std::string>{"/usr/lib/qvrlbnsvr/qvrlbnconsole.conf",
                                               "/usr/lib/qvrlbnsvr/qvrlbnsvr.conf"}));
  EXPECT_EQ(m_errors.str(), "");
}

TEST_F(ConsoleLauncherTest, AConsoleOnOneAddressIsOpenedOnThatAddress) {
  m_files.AddFile("/opt/q/qvrlbnsvr.conf",
                  "<root><configport>1f90</configport>"
                  "<listenaddress>10.1.2.3</listenaddress></root>");
  std::vector<uint32_t> asked;
  ConsoleLauncher launcher(
      m_files,
      [&](const std::string& url) {
        m_urls.push_back(url);
        return 0;
      },
      m_errors,
      [&](uint32_t address) {
        asked.push_back(address);
        return true;
      });
  EXPECT_EQ(launcher.Run("/opt/q/"), 0);
  EXPECT_EQ(m_urls, std::vector<std::string>{"http://10.1.2.3:8080/"});
  EXPECT_EQ(asked, std::vector<uint32_t>{0x0A010203u});
}

TEST_F(ConsoleLauncherTest, WithoutSettingsTheDefaultPortIsOpened) {
  EXPECT_EQ(Run("/opt/q/"), 0);
  EXPECT_EQ(Run(""), 0);  // program folder unknown: nothing is read
  EXPECT_EQ(m_urls, (std::vector<std::string>{"http://localhost:7402/", "http://localhost:7402/"}));
  EXPECT_EQ(Reads(),
            (std::vector<std::string>{"/opt/q/qvrlbnconsole.conf", "/opt/q/qvrlbnsvr.conf"}));
}

TEST_F(ConsoleLauncherTest, AUrlThatCannotBeHandedOnIsAFailure) {
  EXPECT_EQ(Run("/opt/q/", ENOENT), 1);
  EXPECT_EQ(m_errors.str(),
            "console_launcher: cannot open http://localhost:7402/: No such file or directory\n");
}

// The settings file is its owner's alone; the file the service writes for
// every user says where the console listens, and wins over the settings.
TEST_F(ConsoleLauncherTest, TheAddressFileOfTheRunningServiceComesFirst) {
  m_files.AddFile("/usr/lib/qvrlbnsvr/qvrlbnsvr.conf",
                  "<root><configport>1f90</configport></root>", kPrivateFileMode);
  // A different port from the settings file, 1f91 (8081) against 1f90 (8080), so the URL shows
  // which file was used.
  m_files.AddFile("/usr/lib/qvrlbnsvr/qvrlbnconsole.conf",
                  "<root>\n    <configport>1f91</configport>\n"
                  "    <listenaddress>127.0.0.1</listenaddress>\n</root>\n");
  ConsoleLauncher launcher(
      m_files,
      [&](const std::string& url) {
        m_urls.push_back(url);
        return 0;
      },
      m_errors, [](uint32_t address) { return address == 0x7f000001u; });
  EXPECT_EQ(launcher.Run("/usr/lib/qvrlbnsvr/"), 0);
  EXPECT_EQ(m_urls, std::vector<std::string>{"http://127.0.0.1:8081/"});
  // A single read: once the first file is found, the settings file is not tried.
  EXPECT_EQ(Reads(), std::vector<std::string>{"/usr/lib/qvrlbnsvr/qvrlbnconsole.conf"});
}

}  // namespace
}  // namespace qv
