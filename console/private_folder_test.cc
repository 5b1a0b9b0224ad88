/*
 * Checks that a PrivateFolder makes its folder when built and removes it when destroyed. The first
 * tests use the real file system; the others use one in memory, where the calls can be read back
 * and made to fail.
 */
#include "console/private_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testing/faulty_file_system.h"
#include "testing/file_system_features.h"
#include "testing/memory_file_system.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, OwnerOnlyFolderRemovedWithItsFiles) {
  // Kept outside the block, because the folder object is gone by the time the path is checked.
  std::string path;
  {
    PrivateFolder folder("qvpages-test", DefaultFileSystem());
    ASSERT_TRUE(folder.IsValid());
    path = folder.Path();
    EXPECT_EQ(path.back(), '/');
    EXPECT_NE(path.find("qvpages-test-"), std::string::npos);
    // Where there are no permission bits the folder's access list is its own.
    if (PermissionBitsAreKept()) {
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    }
    EXPECT_EQ(folder.Failure(), "");
    // The unnamed stream closes at the end of this statement, so the folder holds a closed file
    // when it is removed.
    std::ofstream(path + "left.xml") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

// Both objects live at once with the same prefix, so only the rest of the name can differ.
TEST(PrivateFolder, TwoFoldersNeverShareAPath) {
  PrivateFolder first("qvpages-test", DefaultFileSystem());
  PrivateFolder second("qvpages-test", DefaultFileSystem());
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_NE(first.Path(), second.Path());
}

TEST(PrivateFolder, MadeAndRemovedThroughTheFileSystemItIsGiven) {
  MemoryFileSystem files;
  {
    PrivateFolder folder("qvrlbnsvr-pages", files);
    EXPECT_EQ(folder.Path(), "/tmp/qvrlbnsvr-pages-1/");
    EXPECT_EQ(files.ModeOf("/tmp/qvrlbnsvr-pages-1"), 0700u);
  }
  EXPECT_EQ(files.Calls(), (std::vector<std::string>{"MakePrivateFolder qvrlbnsvr-pages",
                                                     "RemoveFolder /tmp/qvrlbnsvr-pages-1"}));
}

TEST(PrivateFolder, AFolderThatCannotBeMadeSaysWhy) {
  MemoryFileSystem memory;
  FaultyFileSystem files(memory);
  // The first attempt to make the folder fails with ENOSPC, whose text ends the failure message.
  files.FailNth(FileOperation::kMakeFolder, "qvrlbnsvr-pages", 1, ENOSPC);
  PrivateFolder folder("qvrlbnsvr-pages", files);
  EXPECT_FALSE(folder.IsValid());
  EXPECT_EQ(folder.Path(), "");
  EXPECT_EQ(folder.Failure(), "MakePrivateFolder qvrlbnsvr-pages: No space left on device");
}

}  // namespace
}  // namespace qv
