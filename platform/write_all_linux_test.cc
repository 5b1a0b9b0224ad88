/*
 * Checks WriteAll on a pipe too small for the data, on empty input and on descriptors that cannot
 * be written.
 */
#include "platform/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace qv {
namespace {

// Reads until end of file, which on a pipe comes only once every write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
  return text;
}

TEST(WriteAllTest, WritesMoreThanOnePipeBufferInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // Larger than the pipe's buffer: the reader drains while writes come short.
  std::string bytes(1 << 20, '\0');
  // The pattern runs through all 256 byte values before repeating, so misplaced pieces show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string received;
  int result = -1;
  {
    std::thread drain([&] { received = ReadAll(reader.Get()); });
    result = WriteAll(writer.Get(), bytes);
    // Without this close the reader would never see the end and join would hang.
    writer.Reset();
    drain.join();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(received, bytes);
}

TEST(WriteAllTest, NothingToWriteSucceedsAndAFailedWriteGivesItsErrno) {
  // Empty input makes no write call, so even an invalid descriptor succeeds.
  EXPECT_EQ(WriteAll(-1, ""), 0);
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.Valid());
  EXPECT_EQ(WriteAll(readOnly.Get(), "x"), EBADF);
}

}  // namespace
}  // namespace qv
