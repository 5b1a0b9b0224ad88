#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/file_system.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FileSystemLinuxTest : public ::testing::Test {
 protected:
  FileSystemLinuxTest() {
    std::random_device random;
    do {
      folder_ = fs::temp_directory_path() /
                ("file_system_test-" + std::to_string(random()));
    } while (!fs::create_directory(folder_));
  }
  ~FileSystemLinuxTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string PathOf(const std::string& name) const {
    return (folder_ / name).string();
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
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  FileSystem& files_ = DefaultFileSystem();
  fs::path folder_;
};

TEST_F(FileSystemLinuxTest, WriteAtomicallyCreatesAndReplacesWholeFiles) {
  const std::string path = PathOf("settings.conf");
  ASSERT_TRUE(files_.WriteAtomically(path, "first version, longer\n"));
  EXPECT_EQ(Read(path), "first version, longer\n");
  ASSERT_TRUE(files_.WriteAtomically(path, "second\n"));
  EXPECT_EQ(Read(path), "second\n");
  ASSERT_TRUE(files_.WriteAtomically(path, ""));
  EXPECT_EQ(Read(path), "");
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(files_.WriteAtomically(path, binary));
  EXPECT_EQ(Read(path), binary);
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, WriteAtomicallyKeepsThePermissionBits) {
  const std::string path = PathOf("settings.conf");
  Write(path, "old");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  ASSERT_TRUE(files_.WriteAtomically(path, "new"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read);
}

TEST_F(FileSystemLinuxTest, AStaleTemporaryFileFromACrashIsReplaced) {
  const std::string path = PathOf("settings.conf");
  Write(path, "complete");
  Write(path + ".tmp", "half writ");
  ASSERT_TRUE(files_.WriteAtomically(path, "next"));
  EXPECT_EQ(Read(path), "next");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string path = PathOf("settings.conf");
  Write(path, "complete");
  // A folder where the temporary file should go makes creating it fail.
  fs::create_directory(path + ".tmp");
  EXPECT_FALSE(files_.WriteAtomically(path, "next"));
  EXPECT_EQ(Read(path), "complete");
  EXPECT_FALSE(files_.WriteAtomically(PathOf("missing/settings.conf"), "x"));
  EXPECT_FALSE(fs::exists(PathOf("missing")));
  EXPECT_FALSE(files_.WriteAtomically("", "x"));
}

TEST_F(FileSystemLinuxTest, AFolderInThePlaceOfTheFileIsNotReplaced) {
  const std::string path = PathOf("settings.conf");
  fs::create_directory(path);
  EXPECT_FALSE(files_.WriteAtomically(path, "x"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, ATemporaryNameThatIsALinkIsNotFollowed) {
  const std::string path = PathOf("settings.conf");
  const std::string victim = PathOf("victim");
  Write(victim, "untouched");
  fs::create_symlink(victim, path + ".tmp");
  EXPECT_FALSE(files_.WriteAtomically(path, "x"));
  EXPECT_EQ(Read(victim), "untouched");
}

TEST_F(FileSystemLinuxTest, RenameWithoutReplacingRefusesAnExistingTarget) {
  const std::string from = PathOf("a");
  const std::string to = PathOf("b");
  Write(from, "A");
  Write(to, "B");
  EXPECT_FALSE(files_.RenameWithoutReplacing(from, to));
  EXPECT_EQ(Read(from), "A");
  EXPECT_EQ(Read(to), "B");
  fs::remove(to);
  EXPECT_TRUE(files_.RenameWithoutReplacing(from, to));
  EXPECT_EQ(Read(to), "A");
  EXPECT_FALSE(files_.Exists(from));
  EXPECT_FALSE(files_.RenameWithoutReplacing(PathOf("missing"), PathOf("c")));
}

TEST_F(FileSystemLinuxTest, ExistsAndReadAll) {
  const std::string path = PathOf("f");
  std::string bytes = "stale";
  EXPECT_FALSE(files_.Exists(path));
  EXPECT_FALSE(files_.ReadAll(path, &bytes));
  Write(path, std::string(20000, 'z'));
  EXPECT_TRUE(files_.Exists(path));
  ASSERT_TRUE(files_.ReadAll(path, &bytes));
  EXPECT_EQ(bytes, std::string(20000, 'z'));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  EXPECT_TRUE(files_.Exists(PathOf("dangling")));
}

fs::perms PermissionsOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST_F(FileSystemLinuxTest, WriteAtomicallyWithModeGivesANewFileExactlyItsBits) {
  const std::string path = PathOf("secret.conf");
  // A stale temporary file with wide bits is not reused.
  Write(path + ".tmp", "half writ");
  fs::permissions(path + ".tmp", fs::perms::all);
  ASSERT_TRUE(files_.WriteAtomicallyWithMode(path, "one", 0600));
  EXPECT_EQ(Read(path), "one");
  EXPECT_EQ(PermissionsOf(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Names(), std::vector<std::string>{"secret.conf"});

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  ASSERT_TRUE(files_.WriteAtomicallyWithMode(path, "two", 0600));
  EXPECT_EQ(Read(path), "two");
  EXPECT_EQ(PermissionsOf(path), fs::perms::owner_read |
                                     fs::perms::owner_write |
                                     fs::perms::group_read);
}

TEST_F(FileSystemLinuxTest, AFailedWriteWithModeLeavesTheOldFile) {
  const std::string path = PathOf("secret.conf");
  Write(path, "complete");
  fs::create_directory(path + ".tmp");
  EXPECT_FALSE(files_.WriteAtomicallyWithMode(path, "next", 0600));
  EXPECT_EQ(Read(path), "complete");
  EXPECT_FALSE(files_.WriteAtomicallyWithMode(PathOf("missing/f"), "x", 0600));
  EXPECT_FALSE(files_.WriteAtomicallyWithMode("", "x", 0600));
}

TEST_F(FileSystemLinuxTest, CreateExclusivelyNeverReplacesAnything) {
  const std::string path = PathOf("key");
  ASSERT_TRUE(files_.CreateExclusively(path, std::string("k\0y", 3), 0600));
  EXPECT_EQ(Read(path), std::string("k\0y", 3));
  EXPECT_EQ(PermissionsOf(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(files_.CreateExclusively(path, "other", 0600));
  EXPECT_EQ(Read(path), std::string("k\0y", 3));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  EXPECT_FALSE(files_.CreateExclusively(PathOf("dangling"), "x", 0600));
  EXPECT_FALSE(fs::exists(PathOf("nowhere")));
  EXPECT_FALSE(files_.CreateExclusively(PathOf("missing/key"), "x", 0600));
  EXPECT_FALSE(files_.CreateExclusively("", "x", 0600));
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "key"}));
}

TEST_F(FileSystemLinuxTest, OfManyRacingCreatorsExactlyOneWinsWithWholeBytes) {
  const std::string path = PathOf("key");
  constexpr int kRacers = 8;
  std::vector<int> won(kRacers, 0);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      won[i] = files_.CreateExclusively(path, std::string(4096, 'a' + i), 0600);
    });
  }
  for (std::thread& racer : racers) racer.join();
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (won[i]) {
      ++winners;
      winner = i;
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(Read(path), std::string(4096, 'a' + winner));
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace qv
