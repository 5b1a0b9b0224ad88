#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FileSystemLinuxTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return m_folder.PathOf(name); }
  std::string Read(const std::string& name) const { return m_folder.Read(name); }
  void Write(const std::string& name, const std::string& text) { m_folder.Write(name, text); }
  std::vector<std::string> Names() const { return m_folder.Names(); }
  unsigned ModeOf(const std::string& name) const {
    struct stat status {};
    return ::lstat(PathOf(name).c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }

  TempFolder m_folder;
  FileSystem& m_files = DefaultFileSystem();
};

TEST_F(FileSystemLinuxTest, WriteAtomicallyCreatesAndReplacesWholeFiles) {
  const std::string path = PathOf("settings.conf");
  ASSERT_TRUE(m_files.WriteAtomically(path, "first version, longer\n", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "first version, longer\n");
  ASSERT_TRUE(m_files.WriteAtomically(path, "second\n", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "second\n");
  ASSERT_TRUE(m_files.WriteAtomically(path, "", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "");
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(m_files.WriteAtomically(path, binary, kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), binary);
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, WriteAtomicallyKeepsThePermissionBits) {
  const std::string path = PathOf("settings.conf");
  Write("settings.conf", "old");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  ASSERT_TRUE(m_files.WriteAtomically(path, "new", kPrivateFileMode));
  EXPECT_EQ(ModeOf("settings.conf"), 0640u);
}

TEST_F(FileSystemLinuxTest, ANewFileGetsTheModeTheCallerAsksFor) {
  ASSERT_TRUE(m_files.WriteAtomically(PathOf("mail.conf"), "secret", kPrivateFileMode));
  EXPECT_EQ(ModeOf("mail.conf"), 0600u);
  // A stale public temporary file does not lend its bits to a private file.
  Write("other.conf.tmp", "stale");
  fs::permissions(PathOf("other.conf.tmp"), fs::perms::all);
  ASSERT_TRUE(m_files.WriteAtomically(PathOf("other.conf"), "secret", kPrivateFileMode));
  EXPECT_EQ(ModeOf("other.conf") & 0077, 0u);
}

TEST_F(FileSystemLinuxTest, AStaleTemporaryFileFromACrashIsReplaced) {
  const std::string path = PathOf("settings.conf");
  Write("settings.conf", "complete");
  Write("settings.conf.tmp", "half writ");
  ASSERT_TRUE(m_files.WriteAtomically(path, "next", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "next");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, AFailedWriteLeavesTheOldFileAndSaysWhy) {
  const std::string path = PathOf("settings.conf");
  Write("settings.conf", "complete");
  // A folder where the temporary file should go makes creating it fail.
  fs::create_directory(path + ".tmp");
  FileStatus status = m_files.WriteAtomically(path, "next", kPublicFileMode);
  EXPECT_FALSE(status);
  EXPECT_EQ(status.Text(), "open " + path + ".tmp: Is a directory");
  EXPECT_EQ(status.ErrorNumber(), EISDIR);
  EXPECT_EQ(Read("settings.conf"), "complete");

  status = m_files.WriteAtomically(PathOf("missing/settings.conf"), "x", kPublicFileMode);
  EXPECT_EQ(status.Text(),
            "open " + PathOf("missing/settings.conf") + ".tmp: No such file or directory");
  EXPECT_FALSE(fs::exists(PathOf("missing")));
  EXPECT_EQ(m_files.WriteAtomically("", "x", kPublicFileMode).Text(),
            "write (no file name): No such file or directory");
}

TEST_F(FileSystemLinuxTest, AFolderInThePlaceOfTheFileIsNotReplaced) {
  const std::string path = PathOf("settings.conf");
  fs::create_directory(path);
  const FileStatus status = m_files.WriteAtomically(path, "x", kPublicFileMode);
  EXPECT_EQ(status.Text(), "rename " + path + ".tmp: Is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, ATemporaryNameThatIsALinkIsNotFollowed) {
  const std::string path = PathOf("settings.conf");
  Write("victim", "untouched");
  fs::create_symlink(PathOf("victim"), path + ".tmp");
  EXPECT_FALSE(m_files.WriteAtomically(path, "x", kPublicFileMode));
  EXPECT_EQ(Read("victim"), "untouched");
  fs::create_symlink(PathOf("victim"), PathOf("page.xml"));
  EXPECT_FALSE(m_files.WriteWhole(PathOf("page.xml"), "x", kPublicFileMode));
  EXPECT_EQ(Read("victim"), "untouched");
}

TEST_F(FileSystemLinuxTest, WriteWholeCreatesAndTruncates) {
  const std::string path = PathOf("controllers.xml");
  ASSERT_TRUE(m_files.WriteWhole(path, "a longer first text", kPrivateFileMode));
  EXPECT_EQ(ModeOf("controllers.xml"), 0600u);
  ASSERT_TRUE(m_files.WriteWhole(path, "short", kPublicFileMode));
  EXPECT_EQ(Read("controllers.xml"), "short");
  EXPECT_EQ(ModeOf("controllers.xml"), 0600u);
  EXPECT_EQ(m_files.WriteWhole(PathOf("no/x.xml"), "x", kPublicFileMode).Text(),
            "open " + PathOf("no/x.xml") + ": No such file or directory");
}

TEST_F(FileSystemLinuxTest, RenameWithoutReplacingRefusesAnExistingTarget) {
  const std::string from = PathOf("a");
  const std::string to = PathOf("b");
  Write("a", "A");
  Write("b", "B");
  const FileStatus refused = m_files.RenameWithoutReplacing(from, to);
  EXPECT_TRUE(refused.IsAlreadyExists());
  EXPECT_EQ(refused.Text(), "rename " + from + ": File exists");
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");
  fs::remove(to);
  EXPECT_TRUE(m_files.RenameWithoutReplacing(from, to));
  EXPECT_EQ(Read("b"), "A");
  EXPECT_FALSE(m_files.Exists(from));
  EXPECT_FALSE(m_files.RenameWithoutReplacing(PathOf("missing"), PathOf("c")));
}

TEST_F(FileSystemLinuxTest, ExistsAndReadAll) {
  const std::string path = PathOf("f");
  std::string bytes = "stale";
  EXPECT_FALSE(m_files.Exists(path));
  EXPECT_EQ(m_files.ReadAll(path, &bytes).Text(), "open " + path + ": No such file or directory");
  Write("f", std::string(20000, 'z'));
  EXPECT_TRUE(m_files.Exists(path));
  ASSERT_TRUE(m_files.ReadAll(path, &bytes));
  EXPECT_EQ(bytes, std::string(20000, 'z'));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  EXPECT_TRUE(m_files.Exists(PathOf("dangling")));
  EXPECT_EQ(m_files.ReadAll(m_folder.PathOf(""), &bytes).ErrorNumber(), EISDIR);
}

TEST_F(FileSystemLinuxTest, CreateExclusivelyMakesTheFileOnceWithItsMode) {
  const std::string path = PathOf("key");
  ASSERT_TRUE(m_files.CreateExclusively(path, "first key", kPrivateFileMode));
  EXPECT_EQ(ModeOf("key"), 0600u);
  const FileStatus again = m_files.CreateExclusively(path, "second key", kPrivateFileMode);
  EXPECT_TRUE(again.IsAlreadyExists());
  EXPECT_EQ(again.Text(), "create " + path + ": File exists");
  EXPECT_EQ(Read("key"), "first key");
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
  EXPECT_FALSE(m_files.CreateExclusively(PathOf("no/key"), "k", kPrivateFileMode));
}

TEST_F(FileSystemLinuxTest, OfProcessesCreatingAtOnceExactlyOneWins) {
  constexpr int kProcesses = 8;
  const std::string path = PathOf("key");
  std::vector<pid_t> children;
  for (int n = 0; n < kProcesses; ++n) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const FileStatus made =
          m_files.CreateExclusively(path, "key of " + std::to_string(n), kPrivateFileMode);
      ::_exit(made ? 0 : made.IsAlreadyExists() ? 1 : 2);
    }
    children.push_back(child);
  }
  int winners = 0;
  int losers = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++winners;
    if (WEXITSTATUS(status) == 1) ++losers;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kProcesses - 1);
  EXPECT_EQ(Read("key").rfind("key of ", 0), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
}

TEST_F(FileSystemLinuxTest, RemoveTakesFilesOnly) {
  Write("f", "x");
  fs::create_directory(PathOf("d"));
  EXPECT_TRUE(m_files.Remove(PathOf("f")));
  EXPECT_EQ(m_files.Remove(PathOf("f")).ErrorNumber(), ENOENT);
  EXPECT_FALSE(m_files.Remove(PathOf("d")));
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
}

TEST_F(FileSystemLinuxTest, PrivateFoldersAreOwnerOnlyAndNewEachTime) {
  std::string first;
  std::string second;
  ASSERT_TRUE(m_files.MakePrivateFolder("qvtest-private", &first));
  ASSERT_TRUE(m_files.MakePrivateFolder("qvtest-private", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).filename().string().rfind("qvtest-private-", 0), 0u);
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
  fs::create_directories(first + "/sub");
  ASSERT_TRUE(m_files.WriteWhole(first + "/sub/f", "x", kPublicFileMode));
  EXPECT_TRUE(m_files.RemoveFolder(first));
  EXPECT_TRUE(m_files.RemoveFolder(second));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(FileSystemLinuxTest, APrivateFolderThatCannotBeMadeSaysWhy) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", PathOf("absent").c_str(), 1);
  std::string path = "untouched";
  const FileStatus status = m_files.MakePrivateFolder("qvtest", &path);
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(status.Text(), "mkdtemp " + PathOf("absent") + "/qvtest-XXXXXX: No such file or directory");
  EXPECT_EQ(path, "untouched");
}

TEST_F(FileSystemLinuxTest, ListFolderGivesSortedNames) {
  Write("b", "");
  Write("a", "");
  Write("c/d", "");
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(m_files.ListFolder(m_folder.PathOf(""), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m_files.ListFolder(PathOf("none"), &names).Text(),
            "opendir " + PathOf("none") + ": No such file or directory");
}

}  // namespace
}  // namespace qv
