#include "core/xml/XmlPool.h"

#include <cstdlib>
#include <new>

namespace wirelane {

XmlPool::~XmlPool() {
  for (Block& block : m_blocks) std::free(block.data);
}

void XmlPool::FreeBlocksFrom(size_t first) {
  while (m_blocks.size() > first) {
    std::free(m_blocks.back().data);
    m_blocks.pop_back();
  }
}

void XmlPool::SetCurrent(size_t block) {
  m_current = block;
  m_base = block < m_blocks.size() ? m_blocks[block].data : nullptr;
  m_size = block < m_blocks.size() ? m_blocks[block].size : 0;
}

void* XmlPool::AllocateInNextBlock(size_t bytes) {
  // The rest of the current block stays unused until a rewind reaches below it. Blocks
  // past the current one hold nothing, so one too small for this request is replaced.
  const bool carving = !m_blocks.empty();
  const size_t next = carving ? m_current + 1 : 0;
  if (next < m_blocks.size() && m_blocks[next].size < bytes) FreeBlocksFrom(next);
  if (next >= m_blocks.size()) {
    const size_t size = bytes > kBlockBytes ? bytes : kBlockBytes;
    char* data = static_cast<char*>(std::malloc(size));
    if (!data) return nullptr;
    try {
      m_blocks.push_back({data, size});
    } catch (const std::bad_alloc&) {
      std::free(data);
      return nullptr;
    }
  }
  if (carving) m_before += m_used;
  SetCurrent(next);
  m_used = bytes;
  return m_blocks[next].data;
}

void XmlPool::Rewind(const Mark& mark) {
  // A mark from before an earlier rewind to a lower one names a block that is gone; its
  // memory then waits for Clear.
  if (mark.block >= m_blocks.size() && mark.block != 0) return;
  m_used = mark.used;
  m_before = mark.before;
  // The blocks up to the mark's may hold live memory. One spare block of the ordinary size
  // is kept, so a stanza that crosses a block edge does not take a block from the heap each
  // time, and nothing more: a huge stanza's blocks go back to the heap.
  size_t keep = mark.block + 1;
  if (keep < m_blocks.size() && m_blocks[keep].size <= kBlockBytes) ++keep;
  FreeBlocksFrom(keep);
  SetCurrent(mark.block);
}

}  // namespace wirelane
