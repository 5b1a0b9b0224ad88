/*
 * Checks the console sink by capturing standard output, and Loggable's formatting by attaching a
 * RecordingLogger and reading back its entries. The Loggable tests go through Speaker, and the
 * last two cover a null sink and the default one. A sink is declared before the Speaker that uses
 * it, so it is destroyed after it.
 */
#include "net/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/loggable.h"
#include "testing/recording_logger.h"

namespace qv {
namespace {

class Speaker : public Loggable {};

TEST(LoggerTest, WritesEachLevelInItsFormat) {
  struct Case {
    int level;
    const char* text;
    const char* expected;
  };
  // Levels 7 and -1 have no format of their own and fall back to the information one. A text that
  // ends in a newline gets a second one, since the format adds its own.
  const Case cases[] = {
      {0, "abc", "Information: abc\n"},
      {1, "abc", "Warning\t   : abc\n"},
      {2, "abc", "Error      : abc\n"},
      {7, "abc", "Information: abc\n"},
      {-1, "abc", "Information: abc\n"},
      {2, "exception ocurred\n", "Error      : exception ocurred\n\n"},
      {0, "", "Information: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Logger logger;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(logger.Log(c.level, c.text));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(LoggerTest, SyncReturnsTrue) {
  Logger logger;
  EXPECT_TRUE(logger.Sync());
}

TEST(LoggerTest, LogGoesThroughTheVirtualWrite) {
  RecordingLogger logger;
  Logger& base = logger;
  testing::internal::CaptureStdout();
  base.Log(2, "through");
  // Logger's own Write would have printed here, so the empty output shows that the call reached
  // the override.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(logger.Contains(2, "through"));
}

TEST(LoggerTest, LinesOfManyThreadsNeverMix) {
  Logger logger;
  const std::string text(200, 'x');
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logger.Write(1, text.c_str());
    });
  }
  // The threads use `logger` and `text` by reference, and the output is complete only after all of
  // them have ended.
  for (auto& thread : threads) thread.join();
  std::string output = testing::internal::GetCapturedStdout();
  const std::string line = "Warning\t   : " + text + "\n";
  // Four threads write 50 lines each, which makes 200. Checking the total size first means that
  // the loop below compares whole lines only.
  ASSERT_EQ(output.size(), line.size() * 200);
  for (size_t at = 0; at < output.size(); at += line.size()) {
    ASSERT_EQ(output.compare(at, line.size(), line), 0) << "at " << at;
  }
}

TEST(LoggableTest, FormatsAndPassesTheLevel) {
  RecordingLogger sink;
  Speaker speaker;
  speaker.SetLogger(&sink);
  // %x prints lower-case digits without a prefix, so 0xC0000002 becomes c0000002.
  speaker.Log(2, "%s Broken with error code %x", "peer", 0xC0000002u);
  ASSERT_EQ(sink.Entries().size(), 1u);
  EXPECT_EQ(sink.Entries()[0], RecordingLogger::Entry(2, "peer Broken with error code c0000002"));
}

TEST(LoggableTest, CutsLongMessagesTo1023Characters) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // The 1024-byte buffer keeps one byte for the terminator. 1023 characters are thus the longest
  // text kept whole, and 1024 the shortest that is cut.
  const Case cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {2000, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RecordingLogger sink;
    Speaker speaker;
    speaker.SetLogger(&sink);
    std::string text(c.length, 'a');
    // The different first character shows that the cut removes the end of the text and not its
    // beginning.
    text[0] = 'b';
    speaker.Log(0, "%s", text.c_str());
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].second, text.substr(0, c.kept));
  }
}

TEST(LoggableTest, NullFormatLogsAnEmptyMessage) {
  RecordingLogger sink;
  Speaker speaker;
  speaker.SetLogger(&sink);
  const char* no_format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  speaker.Log(1, no_format);
#pragma GCC diagnostic pop
  ASSERT_EQ(sink.Entries().size(), 1u);
  EXPECT_EQ(sink.Entries()[0], RecordingLogger::Entry(1, ""));
}

TEST(LoggableTest, NullSinkLogsNothing) {
  Speaker speaker;
  // Replaces the default sink, which would otherwise print to the captured output.
  speaker.SetLogger(nullptr);
  testing::internal::CaptureStdout();
  speaker.Log(2, "silent %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LoggableTest, DefaultSinkPrintsToTheConsole) {
  // Without a SetLogger call the sink is the Speaker's own m_defaultLogger, set by the Loggable
  // constructor.
  Speaker speaker;
  testing::internal::CaptureStdout();
  speaker.Log(0, "SocketCommAgent closed.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Information: SocketCommAgent closed.\n");
}

}  // namespace
}  // namespace qv
