/*
 * Checks that captured bytes come back unchanged, and that a failed writer is told apart from one
 * that wrote nothing.
 */
#include "platform/stream_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(StreamCapture, GivesExactlyTheBytesWritten) {
  // The explicit length 14 (4 + 2 + 1 + 6 + 1) keeps the null byte and what follows it.
  const std::string bytes("line\r\n\0binary\xff", 14);
  const std::optional<std::string> caught = CaptureStream([&](std::FILE* stream) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
           std::fputs("\ntail", stream) >= 0;
  });
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(*caught, bytes + "\ntail");
}

TEST(StreamCapture, AWriterThatFailsGivesNothing) {
  EXPECT_FALSE(CaptureStream([](std::FILE* stream) {
                 std::fputs("partial", stream);
                 return false;
               }).has_value());
  // Success without output is an empty string, not none.
  const std::optional<std::string> empty = CaptureStream([](std::FILE*) { return true; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace qv
