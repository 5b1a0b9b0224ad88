/*
 * Checks the in-memory file system by writing, renaming, listing and removing paths, then
 * comparing file text, modes, error numbers and the recorded calls. Each test builds its own
 * MemoryFileSystem, so no files or call records carry over between tests.
 */
#include "testing/memory_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv {
namespace {

TEST(MemoryFileSystem, FilesAreWrittenReadAndRemovedInMemory) {
  MemoryFileSystem files;
  std::string bytes;
  EXPECT_EQ(files.ReadAll("/a", &bytes).Text(), "open /a: No such file or directory");
  ASSERT_TRUE(files.WriteAtomically("/a", "one", kPrivateFileMode));
  // /a already exists with the private mode, so the public mode passed here must have no effect.
  ASSERT_TRUE(files.WriteWhole("/a", "two", kPublicFileMode));
  ASSERT_TRUE(files.ReadAll("/a", &bytes));
  EXPECT_EQ(bytes, "two");
  EXPECT_EQ(files.ModeOf("/a"), kPrivateFileMode);  // an existing file keeps its mode
  EXPECT_TRUE(files.Exists("/a"));
  EXPECT_TRUE(files.Remove("/a"));
  EXPECT_EQ(files.Remove("/a").ErrorNumber(), ENOENT);
  EXPECT_EQ(files.FileText("/a"), "<missing>");
  // Failed calls are recorded as well, here the first ReadAll and the second Remove, while ModeOf
  // and FileText leave no entry.
  EXPECT_EQ(files.Calls(),
            (std::vector<std::string>{"ReadAll /a", "WriteAtomically /a", "WriteWhole /a",
                                      "ReadAll /a", "Exists /a", "Remove /a", "Remove /a"}));
  EXPECT_EQ(files.Count("ReadAll"), 2);
}

TEST(MemoryFileSystem, CreateAndRenameNeverReplace) {
  MemoryFileSystem files;
  files.AddFile("/b", "B");
  ASSERT_TRUE(files.CreateExclusively("/k", "key", kPrivateFileMode));
  EXPECT_TRUE(files.CreateExclusively("/k", "other", kPrivateFileMode).IsAlreadyExists());
  EXPECT_EQ(files.FileText("/k"), "key");
  // The refused rename must leave /k in place, or the next rename would have nothing to move.
  EXPECT_TRUE(files.RenameWithoutReplacing("/k", "/b").IsAlreadyExists());
  ASSERT_TRUE(files.RenameWithoutReplacing("/k", "/c"));
  EXPECT_EQ(files.FilePaths(), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(files.ModeOf("/c"), kPrivateFileMode);
}

TEST(MemoryFileSystem, PrivateFoldersAreListedAndRemovedWithTheirFiles) {
  MemoryFileSystem files;
  std::string first;
  std::string second;
  ASSERT_TRUE(files.MakePrivateFolder("pages", &first));
  ASSERT_TRUE(files.MakePrivateFolder("pages", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(files.ModeOf(first), 0700u);
  files.AddFile(first + "/b.xml", "b");
  files.AddFile(first + "/a.xml", "a");
  files.AddFile(first + "/sub/c.xml", "c");
  // This path shares the folder's text as a prefix but lacks the slash after it, so neither
  // ListFolder nor RemoveFolder may take it in.
  files.AddFile(first + "x/other", "not inside");
  std::vector<std::string> names;
  ASSERT_TRUE(files.ListFolder(first, &names));
  // Names come back sorted, and the nested c.xml shows up just as its folder, sub.
  EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "b.xml", "sub"}));
  EXPECT_EQ(files.ReadAll(first, &names[0]).ErrorNumber(), EISDIR);
  ASSERT_TRUE(files.RemoveFolder(first));
  EXPECT_FALSE(files.Exists(first));
  EXPECT_EQ(files.FilePaths(), std::vector<std::string>{first + "x/other"});
  EXPECT_EQ(files.ListFolder(first, &names).ErrorNumber(), ENOENT);
}

}  // namespace
}  // namespace qv
