/*
 * Checks that a chunk batch keeps chunks in order, tells when it is full and can be reused after
 * Clear. The tests fill it as its owner does: copy to Space(), then Add the count.
 */
#include "tunnel/chunk_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

// The chunk must not exceed the batch's chunk size, as Space() promises no more room than that.
void Put(ChunkBatch& batch, const std::string& chunk) {
  ASSERT_FALSE(batch.Full());
  std::memcpy(batch.Space(), chunk.data(), chunk.size());
  batch.Add(static_cast<uint32_t>(chunk.size()));
}

std::string Held(const ChunkBatch& batch) {
  return std::string(batch.Data(), static_cast<size_t>(batch.Size()));
}

TEST(ChunkBatch, ChunksLieEndToEndInTheOrderTheyCame) {
  ChunkBatch batch(4, 3);
  EXPECT_TRUE(batch.Empty());
  Put(batch, "abcd");
  Put(batch, "ef");
  Put(batch, "ghij");
  EXPECT_FALSE(batch.Empty());
  EXPECT_EQ(Held(batch), "abcdefghij");
}

// Full means "no room for one more whole chunk", whatever the sizes held.
TEST(ChunkBatch, FullOnceAnotherWholeChunkWouldNotFit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool full;
  };
  // The batch holds 4 * 3 = 12 bytes. Four short chunks use 8 and leave 4, just enough; 9 held
  // bytes leave 3, so it is full.
  const std::vector<Case> cases = {
      {"three whole chunks", {"abcd", "efgh", "ijkl"}, true},
      {"two whole chunks", {"abcd", "efgh"}, false},
      {"short chunks leave room for a whole one", {"ab", "cd", "ef", "gh"}, false},
      {"less than a chunk left", {"abcd", "efgh", "i"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBatch batch(4, 3);
    for (const auto& chunk : c.chunks) Put(batch, chunk);
    EXPECT_EQ(batch.Full(), c.full);
  }
}

TEST(ChunkBatch, ClearStartsAgainAtTheFront) {
  ChunkBatch batch(4, 2);
  Put(batch, "abcd");
  Put(batch, "efgh");
  ASSERT_TRUE(batch.Full());
  batch.Clear();
  EXPECT_TRUE(batch.Empty());
  EXPECT_FALSE(batch.Full());
  EXPECT_EQ(batch.Size(), 0);
  Put(batch, "xy");
  // The old "abcd" must not show through.
  EXPECT_EQ(Held(batch), "xy");
}

}  // namespace
}  // namespace qv
