/*
 * Checks the wording and fields of errno failures, with and without a leading phrase, and that a
 * default value is no failure. The expected texts are the C library's English ones.
 */
#include "platform/platform_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv {
namespace {

TEST(PlatformErrorTest, ErrnoFailuresCarryTheSystemTextAfterWhatWasDone) {
  EXPECT_EQ(ErrnoText(EADDRINUSE), "Address already in use");
  // No errno has this number, so it reaches the fallback wording.
  EXPECT_EQ(ErrnoText(123456), "error 123456");
  const PlatformError plain = PlatformError::FromErrno(EACCES);
  EXPECT_EQ(plain.GetCategory(), PlatformError::Category::kSystem);
  EXPECT_EQ(plain.Code(), EACCES);
  EXPECT_EQ(plain.Text(), "Permission denied");
  EXPECT_EQ(PlatformError::FromErrno(ENOENT, "cannot open /dev/sg3").Text(),
            "cannot open /dev/sg3: No such file or directory");
  EXPECT_TRUE(plain.IsFailure());
  EXPECT_FALSE(PlatformError().IsFailure());
}

}  // namespace
}  // namespace qv
