#include "tunnel/chunk_batch.h"

#include <cstddef>

namespace qv {

ChunkBatch::ChunkBatch(uint32_t chunkSize, uint32_t capacity)
    : m_chunkSize(chunkSize), m_bytes(static_cast<std::size_t>(chunkSize) * capacity) {}

char* ChunkBatch::Space() { return m_bytes.data() + m_used; }

void ChunkBatch::Add(uint32_t count) { m_used += count; }

// Full as soon as a whole chunk no longer fits behind what is held.
bool ChunkBatch::Full() const { return m_bytes.size() - m_used < m_chunkSize; }

bool ChunkBatch::Empty() const { return m_used == 0; }

const char* ChunkBatch::Data() const { return m_bytes.data(); }

int ChunkBatch::Size() const { return static_cast<int>(m_used); }

void ChunkBatch::Clear() { m_used = 0; }

}  // namespace qv
