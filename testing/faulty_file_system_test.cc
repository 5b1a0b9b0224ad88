/*
 * Puts a FaultyFileSystem over a MemoryFileSystem and compares what the wrapper reports with what
 * the memory holds, which shows both the injected failure and that the failed call changed
 * nothing. The failure text tells where an error arose: injected ones begin with the method's
 * name, such as "WriteWhole /a", while the memory uses words such as "open" or "rename".
 */
#include "testing/faulty_file_system.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/memory_file_system.h"

namespace qv {
namespace {

class FaultyFileSystemTest : public ::testing::Test {
 protected:
  // Declared before the wrapper, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  MemoryFileSystem m_memory;
  FaultyFileSystem m_files{m_memory};
};

TEST_F(FaultyFileSystemTest, OnlyTheNthCallOnThePathFails) {
  m_files.FailNth(FileOperation::kWrite, "/a", 2, ENOSPC);
  EXPECT_TRUE(m_files.WriteAtomically("/b", "b", kPublicFileMode));  // another path
  EXPECT_TRUE(m_files.WriteAtomically("/a", "1", kPublicFileMode));
  // The write to /b did not match and the first one to /a took the count from 2 to 1, so this one
  // fires the fault, although it uses a different write method.
  const FileStatus failed = m_files.WriteWhole("/a", "2", kPublicFileMode);
  EXPECT_EQ(failed.Text(), "WriteWhole /a: No space left on device");
  EXPECT_EQ(failed.ErrorNumber(), ENOSPC);
  EXPECT_EQ(m_memory.FileText("/a"), "1");  // the failed call never reached it
  EXPECT_TRUE(m_files.CreateExclusively("/c", "3", kPublicFileMode));
  // The fault was used up by its one hit, so /a can be written again without Heal.
  EXPECT_TRUE(m_files.WriteAtomically("/a", "4", kPublicFileMode));
  EXPECT_EQ(m_memory.FileText("/a"), "4");
}

TEST(FaultyFileSystem, EachOperationCanBeFailed) {
  struct Case {
    FileOperation operation;
    const char* path;
    std::function<FileStatus(FileSystem&)> call;
    const char* text;
  };
  std::string bytes;
  std::vector<std::string> names;
  const Case cases[] = {
      {FileOperation::kRead, "/f", [&](FileSystem& f) { return f.ReadAll("/f", &bytes); },
       "ReadAll /f: Input/output error"},
      {FileOperation::kRename, "/f",
       [](FileSystem& f) { return f.RenameWithoutReplacing("/f", "/g"); },
       "RenameWithoutReplacing /f: Input/output error"},
      {FileOperation::kRemove, "/f", [](FileSystem& f) { return f.Remove("/f"); },
       "Remove /f: Input/output error"},
      {FileOperation::kMakeFolder, "pages",
       [&](FileSystem& f) { return f.MakePrivateFolder("pages", &bytes); },
       "MakePrivateFolder pages: Input/output error"},
      {FileOperation::kList, "/tmp", [&](FileSystem& f) { return f.ListFolder("/tmp", &names); },
       "ListFolder /tmp: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MemoryFileSystem memory;
    memory.AddFile("/f", "f");
    std::string folder;
    memory.MakePrivateFolder("tmp", &folder);
    FaultyFileSystem files(memory);
    // A fault of another operation does not hit this one.
    files.FailAll(c.operation == FileOperation::kWrite ? FileOperation::kRead
                                                       : FileOperation::kWrite, "");
    files.FailNth(c.operation, c.path, 1);
    EXPECT_EQ(c.call(files).Text(), c.text);
    // A forwarded rename or remove would have taken /f away, so the unchanged text shows that the
    // call stopped at the wrapper.
    EXPECT_EQ(memory.FileText("/f"), "f");
    // The second call reaches the memory. The texts are compared instead of expecting success
    // because the memory may fail by itself: it holds /tmp/tmp-1 but no entry for /tmp, so listing
    // /tmp gives an "opendir" error.
    EXPECT_NE(c.call(files).Text(), c.text);
  }
}

TEST_F(FaultyFileSystemTest, FailAllLastsUntilHealAndCallsAreRecorded) {
  m_memory.AddFile("/f", "f");
  // The empty path matches both /f and /other below.
  m_files.FailAll(FileOperation::kRead, "", EACCES);
  std::string bytes;
  EXPECT_FALSE(m_files.ReadAll("/f", &bytes));
  EXPECT_FALSE(m_files.ReadAll("/other", &bytes));
  EXPECT_TRUE(m_files.Exists("/f"));  // existence checks are never failed
  m_files.Heal();
  ASSERT_TRUE(m_files.ReadAll("/f", &bytes));
  EXPECT_EQ(bytes, "f");
  // Failed calls are recorded like the others and Heal leaves the record alone, so the count of 3
  // is two failed reads and one that passed.
  EXPECT_EQ(m_files.Calls(), (std::vector<std::string>{"ReadAll /f", "ReadAll /other",
                                                      "Exists /f", "ReadAll /f"}));
  EXPECT_EQ(m_files.Count("ReadAll"), 3);
  m_files.ClearCalls();
  EXPECT_TRUE(m_files.Calls().empty());
}

}  // namespace
}  // namespace qv
