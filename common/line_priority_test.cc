/*
 * Checks the prefixes with the journal flag off and on, through both the level and the letter
 * lookup.
 */
#include "common/line_priority.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

class LinePriorityTest : public ::testing::Test {
 protected:
  // The flag outlives a test, so it is put back to off; otherwise the test of empty prefixes would
  // depend on the order of the run.
  void TearDown() override { SetLinePriorities(false); }
};

TEST_F(LinePriorityTest, LinesStayAsTheyAreUnlessTheyGoToTheJournal) {
  for (int level : {0, 1, 2, 7}) EXPECT_STREQ(LinePrefix(level), "") << level;
  for (char letter : {'I', 'W', 'E', 'x'}) EXPECT_STREQ(LinePrefixOfLetter(letter), "");
}

TEST_F(LinePriorityTest, TheJournalGetsEachLevelsSyslogPriority) {
  SetLinePriorities(true);
  const struct {
    int level;
    char letter;
    const char* prefix;
  } cases[] = {{0, 'I', "<6>"}, {1, 'W', "<4>"}, {2, 'E', "<3>"}, {7, '?', "<6>"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(LinePrefix(c.level), c.prefix) << c.level;
    EXPECT_STREQ(LinePrefixOfLetter(c.letter), c.prefix) << c.letter;
  }
}

}  // namespace
}  // namespace qv
