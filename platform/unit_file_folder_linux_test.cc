/*
 * Runs UnitFileFolder against a real temporary folder. The tests cover creating without replacing,
 * removing, refused names, path joining and a folder that does not exist.
 */
#include "platform/unit_file_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_folder.h"

namespace qv {
namespace {

class UnitFileFolderTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) {
    std::ifstream file(m_folder / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The order matters: each member is initialized from the one before it.
  TempFolder m_temp;
  std::filesystem::path m_folder{m_temp.Folder()};
  UnitFileFolder m_units{m_folder.string()};
};

TEST_F(UnitFileFolderTest, CreatesOnceAndNeverReplaces) {
  UnitFileFolder units(m_folder.string());
  EXPECT_FALSE(units.Contains("a.service"));
  EXPECT_EQ(units.Create("a.service", "first\n"), 0);
  EXPECT_TRUE(units.Contains("a.service"));
  // The second Create must fail and also leave the first text in place, which the read below
  // confirms.
  EXPECT_EQ(units.Create("a.service", "second\n"), EEXIST);
  EXPECT_EQ(Read("a.service"), "first\n");
}

TEST_F(UnitFileFolderTest, RemoveReportsAMissingFile) {
  // The trailing slash runs the file operations through the branch of PathOf that adds no
  // separator.
  UnitFileFolder units(m_folder.string() + "/");
  ASSERT_EQ(units.Create("b.service", "x"), 0);
  EXPECT_EQ(units.Remove("b.service"), 0);
  EXPECT_FALSE(units.Contains("b.service"));
  EXPECT_EQ(units.Remove("b.service"), ENOENT);
}

TEST_F(UnitFileFolderTest, NamesThatLeaveTheFolderAreRefused) {
  UnitFileFolder units(m_folder.string());
  // The empty name and the two dot names are refused by comparison, the other three because they
  // contain a slash.
  for (const char* name : {"", ".", "..", "../escape.service", "sub/x.service", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(units.Create(name, "x"), EINVAL);
    EXPECT_EQ(units.Remove(name), EINVAL);
    EXPECT_FALSE(units.Contains(name));
  }
  // Looks where "../escape.service" would have landed, in case a file was written despite the
  // error.
  EXPECT_FALSE(std::filesystem::exists(m_folder.parent_path() / "escape.service"));
}

TEST_F(UnitFileFolderTest, PathJoinsWithOneSeparator) {
  EXPECT_EQ(UnitFileFolder("/etc/systemd/system").PathOf("q.service"),
            "/etc/systemd/system/q.service");
  EXPECT_EQ(UnitFileFolder("/etc/systemd/system/").PathOf("q.service"),
            "/etc/systemd/system/q.service");
}

TEST_F(UnitFileFolderTest, AMissingFolderIsAnError) {
  UnitFileFolder units((m_folder / "absent").string());
  // O_CREAT makes the file but not its folder, so open fails with ENOENT.
  EXPECT_EQ(units.Create("a.service", "x"), ENOENT);
}

}  // namespace
}  // namespace qv
