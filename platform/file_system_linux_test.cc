#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/file_system.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FileSystemLinuxTest : public ::testing::Test {
 protected:
  FileSystemLinuxTest() {
    std::random_device random;
    do {
      m_folder = fs::temp_directory_path() /
                ("file_system_test-" + std::to_string(random()));
    } while (!fs::create_directory(m_folder));
  }
  ~FileSystemLinuxTest() override {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  std::string PathOf(const std::string& name) const {
    return (m_folder / name).string();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  FileSystem& m_files = DefaultFileSystem();
  fs::path m_folder;
};

TEST_F(FileSystemLinuxTest, WriteAtomicallyCreatesAndReplacesWholeFiles) {
  const std::string path = PathOf("settings.conf");
  ASSERT_TRUE(m_files.WriteAtomically(path, "first version, longer\n"));
  EXPECT_EQ(Read(path), "first version, longer\n");
  ASSERT_TRUE(m_files.WriteAtomically(path, "second\n"));
  EXPECT_EQ(Read(path), "second\n");
  ASSERT_TRUE(m_files.WriteAtomically(path, ""));
  EXPECT_EQ(Read(path), "");
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(m_files.WriteAtomically(path, binary));
  EXPECT_EQ(Read(path), binary);
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, WriteAtomicallyKeepsThePermissionBits) {
  const std::string path = PathOf("settings.conf");
  Write(path, "old");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  ASSERT_TRUE(m_files.WriteAtomically(path, "new"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read);
}

TEST_F(FileSystemLinuxTest, AStaleTemporaryFileFromACrashIsReplaced) {
  const std::string path = PathOf("settings.conf");
  Write(path, "complete");
  Write(path + ".tmp", "half writ");
  ASSERT_TRUE(m_files.WriteAtomically(path, "next"));
  EXPECT_EQ(Read(path), "next");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string path = PathOf("settings.conf");
  Write(path, "complete");
  // A folder where the temporary file should go makes creating it fail.
  fs::create_directory(path + ".tmp");
  EXPECT_FALSE(m_files.WriteAtomically(path, "next"));
  EXPECT_EQ(Read(path), "complete");
  EXPECT_FALSE(m_files.WriteAtomically(PathOf("missing/settings.conf"), "x"));
  EXPECT_FALSE(fs::exists(PathOf("missing")));
  EXPECT_FALSE(m_files.WriteAtomically("", "x"));
}

TEST_F(FileSystemLinuxTest, AFolderInThePlaceOfTheFileIsNotReplaced) {
  const std::string path = PathOf("settings.conf");
  fs::create_directory(path);
  EXPECT_FALSE(m_files.WriteAtomically(path, "x"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, ATemporaryNameThatIsALinkIsNotFollowed) {
  const std::string path = PathOf("settings.conf");
  const std::string victim = PathOf("victim");
  Write(victim, "untouched");
  fs::create_symlink(victim, path + ".tmp");
  EXPECT_FALSE(m_files.WriteAtomically(path, "x"));
  EXPECT_EQ(Read(victim), "untouched");
}

TEST_F(FileSystemLinuxTest, RenameWithoutReplacingRefusesAnExistingTarget) {
  const std::string from = PathOf("a");
  const std::string to = PathOf("b");
  Write(from, "A");
  Write(to, "B");
  EXPECT_FALSE(m_files.RenameWithoutReplacing(from, to));
  EXPECT_EQ(Read(from), "A");
  EXPECT_EQ(Read(to), "B");
  fs::remove(to);
  EXPECT_TRUE(m_files.RenameWithoutReplacing(from, to));
  EXPECT_EQ(Read(to), "A");
  EXPECT_FALSE(m_files.Exists(from));
  EXPECT_FALSE(m_files.RenameWithoutReplacing(PathOf("missing"), PathOf("c")));
}

TEST_F(FileSystemLinuxTest, ExistsAndReadAll) {
  const std::string path = PathOf("f");
  std::string bytes = "stale";
  EXPECT_FALSE(m_files.Exists(path));
  EXPECT_FALSE(m_files.ReadAll(path, &bytes));
  Write(path, std::string(20000, 'z'));
  EXPECT_TRUE(m_files.Exists(path));
  ASSERT_TRUE(m_files.ReadAll(path, &bytes));
  EXPECT_EQ(bytes, std::string(20000, 'z'));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  EXPECT_TRUE(m_files.Exists(PathOf("dangling")));
}

}  // namespace
}  // namespace qv
