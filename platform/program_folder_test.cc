/*
 * Checks the path cutting on fixed strings, and the two process queries against the running test
 * program and the standard library's working directory.
 */
#include "platform/program_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

TEST(ProgramFolderTest, FolderOfCutsAfterTheLastSlash) {
  struct Case {
    const char* path;
    const char* folder;
  };
  // "/qvrlbnsvr" has its slash at index 0, so one character is kept; the percent signs must come
  // through as plain text.
  const Case cases[] = {
      {"/opt/qvr/qvrlbnsvr", "/opt/qvr/"}, {"/qvrlbnsvr", "/"},      {"/opt/qvr/", "/opt/qvr/"},
      {"qvrlbnsvr", ""},                   {"", ""},                 {"/a%s/b%n/x", "/a%s/b%n/"},
      {"/a b/c", "/a b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderOf(c.path), c.folder);
  }
}

TEST(ProgramFolderTest, ProgramFolderHoldsThisTestProgram) {
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // The checks below append file names directly, so the folder must bring its own slash.
  EXPECT_EQ(folder.back(), '/');
  // Windows names the program with its suffix.
  EXPECT_TRUE(std::filesystem::exists(folder + "platform_tests") ||
              std::filesystem::exists(folder + "platform_tests.exe"))
      << folder;
}

TEST(ProgramFolderTest, CurrentDirectoryIsTheWorkingDirectory) {
  // With "/" between the names on every platform.
  EXPECT_EQ(CurrentDirectory(), std::filesystem::current_path().generic_string());
}

}  // namespace
}  // namespace qv
