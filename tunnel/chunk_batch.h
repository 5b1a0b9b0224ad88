#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// Chunks read for the browser, gathered end to end in one buffer, so that a
// stream in full flow reaches the browser in a few large sends instead of one
// send per chunk. Each chunk is read straight into Space(); the batch holds
// up to `capacity` chunks of `chunkSize` bytes.
//
// Threading: one owner (a connection's send side); no locking.
class ChunkBatch {
 public:
  ChunkBatch(uint32_t chunkSize, uint32_t capacity);

  // Where the next chunk goes: room for `chunkSize` bytes. Only while not
  // Full().
  char* Space();
  // The next chunk is in: `count` bytes (1 to chunkSize) at Space().
  void Add(uint32_t count);

  bool Full() const;
  bool Empty() const;
  const char* Data() const;
  int Size() const;
  void Clear();

 private:
  const uint32_t m_chunkSize;
  std::vector<char> m_bytes;  // room for `capacity` chunks
  uint32_t m_used = 0;
};

}  // namespace qv
