#include "service/unit_file_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv {
namespace {

std::string ExecStartOf(const std::string& path) {
  std::string text;
  EXPECT_TRUE(UnitFileText(path, text));
  size_t start = text.find("\nExecStart=");
  if (start == std::string::npos) return "";
  start += 11;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(UnitFileTextTest, ThePackagedUnitIsWhatInstallWrites) {
  std::ifstream file(std::string(QV_SOURCE_DIR) + "/packaging/qvrlbnsvr.service");
  ASSERT_TRUE(file) << "packaging/qvrlbnsvr.service missing";
  std::stringstream packaged;
  packaged << file.rdbuf();
  std::string written;
  ASSERT_TRUE(UnitFileText("/opt/qvrlbnsvr/qvrlbnsvr", written));
  EXPECT_EQ(written, packaged.str());
}

TEST(UnitFileTextTest, TheUnitIsANotifyServiceThatKeepsRawSgAccess) {
  std::string text;
  ASSERT_TRUE(UnitFileText("/opt/q/qvrlbnsvr", text));
  for (const char* line : {"\nDescription=QVR Inband Management Server\n", "\nType=notify\n",
                           "\nDeviceAllow=char-sg rw\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
  EXPECT_NE(text.find("CapabilityBoundingSet=CAP_SYS_RAWIO"), std::string::npos);
  EXPECT_EQ(text.find("PrivateDevices"), std::string::npos);  // would hide /dev/sg*
}

TEST(UnitFileTextTest, PathsAreOneQuotedWordWithPercentSignsDoubled) {
  EXPECT_EQ(ExecStartOf("/opt/q/qvrlbnsvr"), "\"/opt/q/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/my dir/qvrlbnsvr"), "\"/srv/my dir/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/100%n/qvrlbnsvr"), "\"/srv/100%%n/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/a;b/qvrlbnsvr"), "\"/srv/a;b/qvrlbnsvr\"");
  EXPECT_EQ(ExecStartOf("/srv/caf\xC3\xA9/qvrlbnsvr"), "\"/srv/caf\xC3\xA9/qvrlbnsvr\"");
}

TEST(UnitFileTextTest, PathsTheUnitCannotCarryAreRefused) {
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
