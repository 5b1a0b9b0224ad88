#include "platform/journal_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qv {
namespace {

TEST(JournalStreamTest, OnlyTheNamedDeviceAndInodeAreTheJournal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(ends[1], &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  const std::string other = std::to_string(info.st_ino + 1);
  EXPECT_TRUE(IsJournalStream(ends[1], (device + ":" + inode).c_str()));
  EXPECT_FALSE(IsJournalStream(ends[1], nullptr));
  for (const std::string& value :
       {std::string(), device + ":" + other, std::string("x:y"), device + ":" + inode + "x",
        device + inode}) {
    EXPECT_FALSE(IsJournalStream(ends[1], value.c_str())) << value;
  }
  EXPECT_FALSE(IsJournalStream(-1, (device + ":" + inode).c_str()));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace qv
