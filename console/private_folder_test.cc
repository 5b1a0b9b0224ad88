#include "console/private_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, OwnerOnlyFolderRemovedWithItsFiles) {
  std::string path;
  {
    PrivateFolder folder("qvpages-test");
    ASSERT_TRUE(folder.IsValid());
    path = folder.Path();
    EXPECT_EQ(path.back(), '/');
    EXPECT_NE(path.find("qvpages-test-"), std::string::npos);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    std::ofstream(path + "left.xml") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(PrivateFolder, TwoFoldersNeverShareAPath) {
  PrivateFolder first("qvpages-test");
  PrivateFolder second("qvpages-test");
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_NE(first.Path(), second.Path());
}

}  // namespace
}  // namespace qv
