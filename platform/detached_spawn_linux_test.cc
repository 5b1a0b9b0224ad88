/*
 * Runs SpawnDetached on real programs: a shell that writes what it received to a file, and a name
 * that no PATH folder holds. The child is not waited for, so the first test learns the outcome by
 * polling that file.
 */
#include "platform/detached_spawn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qv {
namespace {

std::string ReadWhenThere(const std::filesystem::path& path) {
  // Tries 500 times, 10 ms apart, so a child that never writes costs about five seconds and gives
  // an empty text. The script prints its newline last, so a record without one is still being
  // written.
  for (int i = 0; i < 500; ++i) {
    std::ifstream file(path);
    std::stringstream text;
    if (file) text << file.rdbuf();
    if (text.str().find('\n') != std::string::npos) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(DetachedSpawnTest, TheProgramGetsEachArgumentAsOneWordInASessionOfItsOwn) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("spawn_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  std::filesystem::path record = folder / "record";
  // The script (its $0 is the word after it) prints each argument in
  // brackets, then whether it leads a session of its own.
  const std::string script =
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done; "
      "if [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ]; then echo ' leader'; "
      "else echo ' member'; fi";
  // The second argument holds a space, a semicolon and $(x), which a shell in between would split
  // or run.
  int result = SpawnDetached("sh", {"-c", "{ " + script + "; } > " + record.string(), "sh",
                                    "http://localhost:7402/", "a b;$(x)"});
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadWhenThere(record), "[http://localhost:7402/][a b;$(x)] leader\n");
  std::filesystem::remove_all(folder);
}

TEST(DetachedSpawnTest, AProgramNowhereOnThePathIsReported) {
  EXPECT_EQ(SpawnDetached("qvrlbn-no-such-program-anywhere", {"x"}), ENOENT);
}

}  // namespace
}  // namespace qv
