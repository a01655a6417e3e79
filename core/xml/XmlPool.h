// The memory of the stream parser's tree. Nodes, names, attributes, texts and child arrays
// are carved one after another from a few large blocks instead of one heap block each;
// because an element's memory all comes after the mark taken at its start, the whole of a
// completed stanza is taken back at once by rewinding to that mark.
//   XmlPool pool;
//   const XmlPool::Mark mark = pool.Position();
//   void* node = pool.Allocate(size);  ...  pool.Rewind(mark);  // node and all after it gone
#pragma once

#include <cstddef>
#include <vector>

namespace wirelane {

class XmlPool {
 public:
  struct Mark {
    size_t block = 0;   // block being carved
    size_t used = 0;    // bytes carved from it
    size_t before = 0;  // bytes carved from the blocks before it
  };

  XmlPool() = default;
  XmlPool(const XmlPool&) = delete;
  XmlPool& operator=(const XmlPool&) = delete;
  ~XmlPool();

  // Pointer-aligned memory, valid until a rewind to a mark taken before it; null when the
  // heap refuses a new block.
  void* Allocate(size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (m_current < m_blocks.size() && m_blocks[m_current].size - m_used >= bytes) {
      void* at = m_blocks[m_current].data + m_used;
      m_used += bytes;
      return at;
    }
    return AllocateInNextBlock(bytes);
  }
  Mark Position() const { return {m_current, m_used, m_before}; }
  // Takes back everything allocated since the mark. Blocks beyond the next one go back to
  // the heap, so a huge stanza does not stay held.
  void Rewind(const Mark& mark);
  void Clear() { Rewind(Mark{}); }
  // Bytes allocated and not taken back: what the tree holds.
  size_t Used() const { return m_before + m_used; }

 private:
  static constexpr size_t kAlign = alignof(void*);
  static constexpr size_t kBlockBytes = 32 * 1024;

  struct Block {
    char* data;
    size_t size;
  };

  void* AllocateInNextBlock(size_t bytes);
  void FreeBlocksFrom(size_t first);

  std::vector<Block> m_blocks;
  size_t m_current = 0;
  size_t m_used = 0;
  size_t m_before = 0;
};

}  // namespace wirelane
