/*
 * Checks the unit text by splitting it into lines and comparing the settings that depend on the
 * program path or limit what the service may do. The packaged unit is compared with the generated
 * one after the path-dependent lines are removed from both, so a change to one has to be made in
 * the other. The remaining tests cover how a path is written and which paths are refused.
 */
#include "service/unit_file_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace qv {
namespace {

// Gives the value with its quotes, or an empty string if the line is missing. The newline in the
// search text ties the match to the start of a line.
std::string ExecStartOf(const std::string& path) {
  std::string text;
  EXPECT_TRUE(UnitFileText(path, text));
  size_t start = text.find("\nExecStart=");
  if (start == std::string::npos) return "";
  // Skips the search text: one newline and the ten characters of "ExecStart=".
  start += 11;
  return text.substr(start, text.find('\n', start) - start);
}

// The unit without comments and without the lines that say where the
// program and its settings live.
std::string WithoutLayout(const std::string& text) {
  // UnitFileText writes the first four keys; the last two can only come from the packaged unit.
  static const char* const kLayoutKeys[] = {"ExecStart=",     "WorkingDirectory=",
                                            "ReadWritePaths=", "ReadOnlyPaths=",
                                            "StateDirectory=", "BindReadOnlyPaths="};
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    bool layout = !line.empty() && line.front() == '#';
    // With a start position of 0, rfind can match only at the beginning of the line, which makes
    // it a prefix test.
    for (const char* key : kLayoutKeys) layout = layout || line.rfind(key, 0) == 0;
    if (!layout) kept += line + "\n";
  }
  return kept;
}

// The lines of `text` that start with `key`.
std::vector<std::string> LinesOf(const std::string& text, const std::string& key) {
  // All matches are kept in order, so comparing the result with a one-element list also proves
  // that the setting is not given twice.
  std::istringstream lines(text);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) == 0) found.push_back(line);
  }
  return found;
}

TEST(UnitFileTextTest, ThePackagedUnitIsWhatInstallWritesButForWhereTheProgramLives) {
  std::ifstream file(std::string(QV_SOURCE_DIR) + "/packaging/qvrlbnsvr.service");
  ASSERT_TRUE(file) << "packaging/qvrlbnsvr.service missing";
  std::stringstream packaged;
  packaged << file.rdbuf();
  std::string written;
  ASSERT_TRUE(UnitFileText("/usr/lib/qvrlbnsvr/qvrlbnsvr", written));
  // Blank lines and the order of the settings count in this comparison; comments do not.
  EXPECT_EQ(WithoutLayout(packaged.str()), WithoutLayout(written));
  // Inside the service the settings folder is the program's folder.
  EXPECT_EQ(LinesOf(packaged.str(), "ExecStart="),
            std::vector<std::string>{"ExecStart=\"/var/lib/qvrlbnsvr/qvrlbnsvr\""});
  EXPECT_EQ(LinesOf(packaged.str(), "StateDirectory="),
            std::vector<std::string>{"StateDirectory=qvrlbnsvr"});
}

TEST(UnitFileTextTest, OnlyTheSettingsInTheProgramFolderAreWritable) {
  std::string text;
  // One path with both a blank and a percent sign: the blank stays as it is, the percent sign is
  // doubled in every line. The "-" before the read-only paths tells systemd to ignore those that
  // do not exist.
  ASSERT_TRUE(UnitFileText("/srv/my 100%/qvrlbnsvr", text));
  EXPECT_EQ(LinesOf(text, "WorkingDirectory="),
            std::vector<std::string>{"WorkingDirectory=/srv/my 100%%"});
  EXPECT_EQ(LinesOf(text, "ReadWritePaths="),
            std::vector<std::string>{"ReadWritePaths=\"/srv/my 100%%\""});
  EXPECT_EQ(LinesOf(text, "ReadOnlyPaths="),
            std::vector<std::string>{"ReadOnlyPaths=\"-/srv/my 100%%/qvrlbnsvr\" "
                                     "\"-/srv/my 100%%/webguiroot\" \"-/srv/my 100%%/HTML\""});
  EXPECT_EQ(LinesOf(text, "ProtectSystem="), std::vector<std::string>{"ProtectSystem=strict"});
}

TEST(UnitFileTextTest, TheUnitIsANotifyServiceThatKeepsRawSgAccess) {
  std::string text;
  ASSERT_TRUE(UnitFileText("/opt/q/qvrlbnsvr", text));
  for (const char* line : {"\nDescription=QVR Inband Management Server\n", "\nType=notify\n",
                           "\nDeviceAllow=char-sg rw\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
  // Has to be the only such line, as systemd merges repeated ones into a larger set.
  EXPECT_EQ(LinesOf(text, "CapabilityBoundingSet="),
            std::vector<std::string>{"CapabilityBoundingSet=CAP_SYS_RAWIO"});
  EXPECT_EQ(text.find("PrivateDevices"), std::string::npos);  // would hide /dev/sg*
}

TEST(UnitFileTextTest, PathsAreOneQuotedWordWithPercentSignsDoubled) {
  EXPECT_EQ(ExecStartOf("/opt/q/qvrlbnsvr"), "\"/opt/q/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/my dir/qvrlbnsvr"), "\"/srv/my dir/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/100%n/qvrlbnsvr"), "\"/srv/100%%n/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/a;b/qvrlbnsvr"), "\"/srv/a;b/qvrlbnsvr\"");
  // The bytes C3 and A9 pass unchanged because the check takes them as unsigned; as signed
  // characters they would be negative and count as control characters.
  EXPECT_EQ(ExecStartOf("/srv/caf\xC3\xA9/qvrlbnsvr"), "\"/srv/caf\xC3\xA9/qvrlbnsvr\"");
}

TEST(UnitFileTextTest, PathsTheUnitCannotCarryAreRefused) {
  // The newline case would otherwise add an ExecStartPre= line to the unit. The case with a zero
  // byte gives its length, 18, since a plain literal would end at that byte.
  const std::string paths[] = {
      "",
      "relative/qvrlbnsvr",
      "/tmp/x\nExecStartPre=/bin/sh/qvrlbnsvr",
      "/tmp/x\r/qvrlbnsvr",
      "/tmp/x\t/qvrlbnsvr",
      "/tmp/x\x7F/qvrlbnsvr",
      "/tmp/$HOME/qvrlbnsvr",
      "/tmp/a\"b/qvrlbnsvr",
      "/tmp/a'b/qvrlbnsvr",
      "/tmp/a\\b/qvrlbnsvr",
      std::string("/tmp/a\0b/qvrlbnsvr", 18),
      "/tmp/ends in a blank /qvrlbnsvr",  // WorkingDirectory= would lose it
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string text = "untouched";
    EXPECT_FALSE(UnitFileText(path, text));
    EXPECT_EQ(text, "untouched");
  }
}

}  // namespace
}  // namespace qv
