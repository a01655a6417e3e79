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
    if (m_base && m_size - m_used >= bytes) {
      void* at = m_base + m_used;
      m_used += bytes;
      return at;
    }
    return AllocateInNextBlock(bytes);
  }
  // The unused rest of the current block, for a caller that writes before it knows how much
  // it needs and then keeps what it wrote (Keep); empty before the first block.
  char* FreeStart() const { return m_base + m_used; }
  char* FreeEnd() const { return m_base + m_size; }
  // Keeps the first `bytes` of the free rest, as Allocate would have given them.
  void Keep(size_t bytes) { m_used += (bytes + kAlign - 1) & ~(kAlign - 1); }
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
  // Points the cached start and size at the current block.
  void SetCurrent(size_t block);

  std::vector<Block> m_blocks;
  size_t m_current = 0;
  size_t m_used = 0;
  size_t m_before = 0;
  // The current block's memory and size (null and 0 before the first block).
  char* m_base = nullptr;
  size_t m_size = 0;
};

}  // namespace wirelane
