/*
 * Checks the formatting of the one value and both length limits, that of the format and that of
 * the result.
 */
#include "service/debug_out.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(DebugOutTest, FormatsTheOneValue) {
  EXPECT_EQ(FormatDebugOut(" [ QVR lbn proxy ] StartServiceCtrlDispatcher error=%d\n", 107),
            " [ QVR lbn proxy ] StartServiceCtrlDispatcher error=107\n");
  EXPECT_EQ(FormatDebugOut("failed %d", -1), "failed -1");
}

TEST(DebugOutTest, FormatsOf1000CharactersOrMoreAreDropped) {
  // 999 is the longest format accepted; 1000 is the first one dropped. A null format gives the
  // same empty text.
  EXPECT_EQ(FormatDebugOut(std::string(999, 'a').c_str(), 0), std::string(999, 'a'));
  EXPECT_EQ(FormatDebugOut(std::string(1000, 'a').c_str(), 0), "");
  EXPECT_EQ(FormatDebugOut(std::string(5000, 'a').c_str(), 0), "");
  EXPECT_EQ(FormatDebugOut(nullptr, 0), "");
}

TEST(DebugOutTest, ALongResultIsCutAt1023Characters) {
  // The format has 994 characters and so passes the length check, but "%40d" widens the result to
  // 990 + 40 = 1030, beyond the 1023 that fit.
  std::string format = std::string(990, 'b') + "%40d";
  std::string text = FormatDebugOut(format.c_str(), 7);
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, 990), std::string(990, 'b'));
}

}  // namespace
}  // namespace qv
