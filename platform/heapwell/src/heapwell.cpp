#include "heapwell/heapwell.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "win32/textconv.h"

#ifdef HEAPWELL_ASAN
#include <sanitizer/asan_interface.h>
constexpr bool kCacheByDefault = false;
#define HEAPWELL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define HEAPWELL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
constexpr bool kCacheByDefault = true;
#define HEAPWELL_POISON(address, size) ((void)(address), (void)(size))
#define HEAPWELL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace heapwell {
namespace {

// The bookkeeping of a block is a 32-byte header in front of it and a 16-byte slot in
// its maker thread's table (its address, site and size); the texts of a tag are kept
// once per site (file, line, function, module), not once per block.

// ---- Sites -------------------------------------------------------------------------

struct Site {
  std::string file;
  int line = 0;
  std::string function;
  std::string module;
  uint32_t index = 0;
};

constexpr unsigned kSiteBits = 20;  // sites beyond 2^20 - 1 share the last one
constexpr uint64_t kSiteMask = (uint64_t{1} << kSiteBits) - 1;
constexpr unsigned kChunkBits = 10;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kChunks = (size_t{1} << kSiteBits) / kChunkSize;
// Sizes above 2^44 - 1 bytes cannot be allocated on any machine this runs on.
constexpr uint64_t kSizeMask = (uint64_t{1} << (64 - kSiteBits)) - 1;

struct SiteKey {
  std::string file;
  int line;
  std::string function;
  std::string module;
  bool operator==(const SiteKey&) const = default;
};

struct SiteKeyHash {
  size_t operator()(const SiteKey& k) const {
    std::hash<std::string> h;
    return h(k.file) ^ (h(k.function) * 31) ^ (h(k.module) * 131) ^ static_cast<size_t>(k.line) * 0x9E3779B97F4A7C15u;
  }
};

// Where a call site's texts lie: the same site named from another place (a copy of a
// header's literal in another library) is a place of its own that leads to the same site.
struct Place {
  const char* file;
  int line;
  const char* function;
  const char* module;
  const Site* site;
  bool operator==(const Place& o) const {
    return file == o.file && line == o.line && function == o.function && module == o.module;
  }
};

struct PlaceHash {
  size_t operator()(const Place& p) const {
    const uintptr_t mixed = reinterpret_cast<uintptr_t>(p.file) ^ (reinterpret_cast<uintptr_t>(p.function) << 1) ^
                            (reinterpret_cast<uintptr_t>(p.module) << 2) ^ static_cast<uintptr_t>(p.line);
    return static_cast<size_t>(mixed * 0x9E3779B97F4A7C15u);
  }
};

class Sites {
 public:
  // The site of a tag. Callers name their sites with literals (__FILE__, __func__, a
  // module constant), so a site is found again by the addresses of its texts: only the
  // first call from a place reads and copies them.
  const Site* Find(const char* file, int line, const char* function, const char* module) {
    const Place place{file, line, function, module, nullptr};
    std::atomic<const Place*>& slot = recent_[PlaceHash()(place) >> (64 - kRecentBits)];
    const Place* seen = slot.load(std::memory_order_acquire);
    if (seen && *seen == place) return seen->site;
    seen = Intern(place);
    slot.store(seen, std::memory_order_release);
    return seen->site;
  }

  const Site* At(uint32_t index) const {
    return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)];
  }

  template <class F> void ForEach(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, site] : byKey_) f(*site);
  }

 private:
  static constexpr unsigned kRecentBits = 10;

  const Place* Intern(const Place& place) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = places_.find(place);
    if (known != places_.end()) return &*known;
    SiteKey key{place.file, place.line, place.function, place.module};
    const Site* site = nullptr;
    auto found = byKey_.find(key);
    if (found != byKey_.end()) {
      site = found->second.get();
    } else if (count_ == kSiteMask) {
      site = At(static_cast<uint32_t>(count_ - 1));
    } else {
      auto made = std::make_unique<Site>(Site{key.file, key.line, key.function, key.module, static_cast<uint32_t>(count_)});
      site = made.get();
      std::atomic<const Site**>& chunk = chunks_[count_ >> kChunkBits];
      if (!chunk.load(std::memory_order_relaxed)) chunk.store(new const Site*[kChunkSize](), std::memory_order_release);
      chunk.load(std::memory_order_relaxed)[count_ & (kChunkSize - 1)] = site;
      ++count_;
      byKey_.emplace(std::move(key), std::move(made));
    }
    Place kept = place;
    kept.site = site;
    return &*places_.insert(kept).first;  // set elements keep their addresses
  }

  std::mutex mutex_;
  std::unordered_map<SiteKey, std::unique_ptr<Site>, SiteKeyHash> byKey_;
  std::unordered_set<Place, PlaceHash> places_;
  std::atomic<const Site**> chunks_[kChunks] = {};
  size_t count_ = 0;
  std::atomic<const Place*> recent_[size_t{1} << kRecentBits] = {};
};

// ---- Live blocks -------------------------------------------------------------------

// Every live block has a slot in the table of the thread that made it: the block's
// address and its packed site and size. Only that thread takes slots; any thread frees
// one by clearing its address, so neither making nor freeing a block takes a lock or an
// atomic read-modify-write. The counts and TagOf read the slots of all threads.
struct Slot {
  std::atomic<void*> block{nullptr};
  std::atomic<uint64_t> packed{0};
};

struct Chunk {
  explicit Chunk(size_t n) : slots(new Slot[n]), size(n) {}
  std::unique_ptr<Slot[]> slots;
  size_t size;
  std::atomic<Chunk*> next{nullptr};
};

struct Header;

std::atomic<bool> g_useCache{kCacheByDefault};

// Blocks freed on a thread, kept for its next blocks of the same size class: a received
// stanza's records and texts are made and freed in bursts of a few sizes, which glibc's own
// per-thread cache (seven blocks a size, none above 1 KiB) mostly sends to its slower bins.
// Bounded per class and per thread; a cached block is poisoned for AddressSanitizer.
class BlockCache {
 public:
  static constexpr size_t kLargest = 4096 + 64;  // a received message's record fits
  // A list's entries free their texts in bursts of one size (an entry's id and company id
  // are alike); 128 small blocks hold a few KiB, and kBytes bounds the larger sizes.
  static constexpr uint32_t kPerClass = 128;
  static constexpr size_t kBytes = 128 * 1024;

  // A cached block of at least `bytes` (the header included), or null.
  Header* Take(size_t bytes);
  // Keeps a freed block (its header no longer live); false when it is to be freed.
  bool Keep(Header* header);
  // Frees every kept block: the cache serves its own thread's next blocks, and a thread that
  // ended has none; the thread that takes its table over starts with an empty cache.
  void Release();

 private:
  // Classes follow malloc's usable sizes (16 apart), so that a block freed by one request
  // serves the next request of the same size.
  static size_t ClassOf(size_t usable) { return usable >> 4; }
  struct List {
    Header* first = nullptr;
    uint32_t count = 0;
  };
  List lists_[(kLargest >> 4) + 1];
  size_t bytes_ = 0;
};

// A thread's slots. When the thread ends, the next new thread takes its table over.
struct Table {
  std::atomic<Chunk*> first{nullptr};
  Table* nextTable = nullptr;  // all tables, under Heap::tablesMutex
  bool orphaned = false;       // under Heap::tablesMutex

  // The owner's own state.
  Chunk* last = nullptr;
  size_t used = 0;  // slots of `last` handed out at least once
  size_t capacity = 0;
  std::vector<Slot*> spare;  // slots freed by the owner, or found clear by a sweep

  // The sites this thread named last, by the addresses of their texts.
  struct Recent {
    const char* file = nullptr;
    const char* function = nullptr;
    const char* module = nullptr;
    int line = 0;
    const Site* site = nullptr;
  };
  Recent recent[64];
  BlockCache cache;

  const Site* SiteOf(const char* file, int line, const char* function, const char* module);
  const Site* Remember(Recent& r, const char* file, int line, const char* function, const char* module);

  Slot* Take() {
    if (spare.empty()) {
      if (last && used < last->size) return &last->slots[used++];
      Sweep();
      if (spare.empty() || spare.size() < capacity / 4) {  // too few back: grow rather than sweep often
        Grow();
        return &last->slots[used++];
      }
    }
    Slot* slot = spare.back();
    spare.pop_back();
    return slot;
  }

  // Collects every clear slot handed out before, those that other threads freed among them.
  void Sweep() {
    spare.clear();
    for (Chunk* c = first.load(std::memory_order_relaxed); c; c = c->next.load(std::memory_order_relaxed)) {
      const size_t n = c == last ? used : c->size;
      for (size_t i = 0; i < n; ++i)
        if (!c->slots[i].block.load(std::memory_order_acquire)) spare.push_back(&c->slots[i]);
    }
  }

  void Grow() {
    auto* chunk = new Chunk(capacity ? capacity : 64);
    capacity += chunk->size;
    if (last)
      last->next.store(chunk, std::memory_order_release);
    else
      first.store(chunk, std::memory_order_release);
    last = chunk;
    used = 0;
  }

  template <class F> void ForEachLive(F f) const {
    for (Chunk* c = first.load(std::memory_order_acquire); c; c = c->next.load(std::memory_order_acquire))
      for (size_t i = 0; i < c->size; ++i) {
        const Slot& slot = c->slots[i];
        void* block = slot.block.load(std::memory_order_acquire);
        if (block) f(block, slot);
      }
  }
};

// The bookkeeping in front of the caller's bytes, which keep malloc's alignment.
struct alignas(16) Header {
  Slot* slot;      // while cached: the next cached block of its class
  Table* owner;
  uint32_t mark;   // kLive while the block is live; cleared when it is freed
  uint32_t usable; // malloc's usable size of the whole block once known (it was cached), else 0
};
static_assert(sizeof(Header) == 32);

Header* BlockCache::Take(size_t bytes) {
  if (bytes > kLargest || !g_useCache.load(std::memory_order_relaxed)) return nullptr;
  // The usable size malloc gives such a request: its chunk (request and size word,
  // rounded to 16) less the size word.
  const size_t usable = std::max<size_t>((bytes + 8 + 15) & ~size_t{15}, 32) - 8;
  List& list = lists_[ClassOf(usable)];
  Header* header = list.first;
  if (!header || header->usable < bytes) return nullptr;
  HEAPWELL_UNPOISON(header + 1, header->usable - sizeof(Header));
  list.first = reinterpret_cast<Header*>(header->slot);
  --list.count;
  bytes_ -= header->usable;
  return header;
}

bool BlockCache::Keep(Header* header) {
  if (!g_useCache.load(std::memory_order_relaxed)) return false;
  // A block that went round the cache before knows its size; only a new one asks malloc.
  const size_t usable = header->usable ? header->usable : malloc_usable_size(header);
  if (usable > kLargest || bytes_ + usable > kBytes) return false;
  List& list = lists_[ClassOf(usable)];
  if (list.count == kPerClass) return false;
  header->usable = static_cast<uint32_t>(usable);
  header->slot = reinterpret_cast<Slot*>(list.first);
  list.first = header;
  ++list.count;
  bytes_ += usable;
  HEAPWELL_POISON(header + 1, usable - sizeof(Header));
  return true;
}

void BlockCache::Release() {
  for (List& list : lists_) {
    while (Header* header = list.first) {
      list.first = reinterpret_cast<Header*>(header->slot);
      HEAPWELL_UNPOISON(header + 1, header->usable - sizeof(Header));
      std::free(header);
    }
    list.count = 0;
  }
  bytes_ = 0;
}

constexpr uint32_t kLive = 0x4C697665;

uint64_t Pack(const Site* site, size_t size) {
  return site->index | (static_cast<uint64_t>(std::min<uint64_t>(size, kSizeMask)) << kSiteBits);
}

Header* HeaderOf(const void* block) { return static_cast<Header*>(const_cast<void*>(block)) - 1; }
void* BlockOf(Header* header) { return header + 1; }

struct Heap {
  Sites sites;
  std::mutex tablesMutex;
  Table* tables = nullptr;

  template <class F> void ForEachLive(F f) {
    std::lock_guard<std::mutex> lock(tablesMutex);
    for (Table* t = tables; t; t = t->nextTable) t->ForEachLive(f);
  }
};

Heap& GetHeap() {
  static Heap* heap = new Heap;  // blocks may be freed by static destructors of any module
  return *heap;
}

// The calling thread's table; static TLS, so reaching it is one load.
__attribute__((tls_model("initial-exec"))) thread_local Table* t_table = nullptr;

// Hands the table over when its thread ends. Blocks freed later on the ending thread are
// freed as any other thread's would be.
struct TableRelease {
  ~TableRelease() {
    Table* table = t_table;
    t_table = nullptr;
    if (!table) return;
    table->cache.Release();
    Heap& heap = GetHeap();
    std::lock_guard<std::mutex> lock(heap.tablesMutex);
    table->orphaned = true;
  }
};

// A thread's first block: a table of an ended thread, or a new one.
__attribute__((noinline)) Table* TakeTable() {
  Heap& heap = GetHeap();
  Table* table = nullptr;
  {
    std::lock_guard<std::mutex> lock(heap.tablesMutex);
    for (Table* t = heap.tables; t && !table; t = t->nextTable)
      if (t->orphaned) table = t;
    if (table) {
      table->orphaned = false;
    } else {
      table = new Table;
      table->nextTable = heap.tables;
      heap.tables = table;
    }
  }
  table->Sweep();
  t_table = table;
  static thread_local TableRelease release;  // registered on the thread's first block
  (void)release;
  return table;
}

inline Table* ThisThreadTable() {
  Table* table = t_table;
  return table ? table : TakeTable();
}

std::atomic<int> g_failNext{0};

bool ShouldFail() {
  std::atomic<int>& fail = g_failNext;
  int n = fail.load(std::memory_order_relaxed);
  while (n > 0) {
    if (fail.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

inline const Site* Table::SiteOf(const char* file, int line, const char* function, const char* module) {
  if (!file) file = "";
  if (!function) function = "";
  if (!module) module = "";
  const uintptr_t mixed = reinterpret_cast<uintptr_t>(file) ^ (reinterpret_cast<uintptr_t>(function) << 1) ^
                          (reinterpret_cast<uintptr_t>(module) << 2) ^ static_cast<uintptr_t>(line);
  Recent& r = recent[(mixed * 0x9E3779B97F4A7C15u) >> 58];
  if (r.site && r.file == file && r.line == line && r.function == function && r.module == module) return r.site;
  return Remember(r, file, line, function, module);
}

__attribute__((noinline)) const Site* Table::Remember(Recent& r, const char* file, int line, const char* function,
                                                      const char* module) {
  r = Recent{file, function, module, line, GetHeap().sites.Find(file, line, function, module)};
  return r.site;
}

const Site* SiteOf(const char* file, int line, const char* function, const char* module) {
  return ThisThreadTable()->SiteOf(file, line, function, module);
}

// Whether a block came from here and is still live. The header is read only for
// blocks that carry the mark; a block of another heap is freed by that heap's rules.
bool Tracked(const void* block) { return HeaderOf(block)->mark == kLive; }

void* Allocate(size_t size, const Site* site) {
  if (ShouldFail()) return nullptr;
  // A zero-byte request still yields a distinct block, as the Windows heap does.
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  Table* table = ThisThreadTable();
  auto* header = table->cache.Take(sizeof(Header) + size);
  uint32_t usable = 0;
  if (header) {
    usable = header->usable;
  } else {
    header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  }
  if (!header) return nullptr;
  Slot* slot = table->Take();
  *header = Header{slot, table, kLive, usable};
  slot->packed.store(Pack(site, size), std::memory_order_relaxed);
  slot->block.store(BlockOf(header), std::memory_order_release);
  return BlockOf(header);
}

void Release(void* block) {
  if (!block) return;
  if (!Tracked(block)) return std::free(block);
  Header* header = HeaderOf(block);
  header->mark = 0;
  // Out of the table before the heap can hand the address out again.
  header->slot->block.store(nullptr, std::memory_order_release);
  Table* table = t_table;
  if (header->owner == table) table->spare.push_back(header->slot);
  if (!table || !table->cache.Keep(header)) std::free(header);
}

template <class Ch> BOOL Duplicate(Ch** out, const Ch* text, size_t length, const char* file, int line,
                                   const char* function, const char* module) {
  if (!out) return FALSE;
  *out = nullptr;
  if (!text) return FALSE;
  const size_t bytes = (length + 1) * sizeof(Ch);
  void* block = Allocate(bytes, SiteOf(file, line, function, module));
  if (!block) return FALSE;
  std::memcpy(block, text, bytes);
  *out = static_cast<Ch*>(block);
  return TRUE;
}

}  // namespace

size_t LiveCount() {
  size_t n = 0;
  GetHeap().ForEachLive([&](void*, const Slot&) { ++n; });
  return n;
}

size_t LiveCount(const std::string& module) {
  Heap& heap = GetHeap();
  std::vector<bool> ofModule;
  heap.sites.ForEach([&](const Site& site) {
    if (site.index >= ofModule.size()) ofModule.resize(site.index + 1);
    ofModule[site.index] = site.module == module;
  });
  size_t n = 0;
  heap.ForEachLive([&](void*, const Slot& slot) {
    const size_t index = slot.packed.load(std::memory_order_relaxed) & kSiteMask;
    if (index < ofModule.size() && ofModule[index]) ++n;
  });
  return n;
}

// Any pointer may be asked about (a block freed long ago, a borrowed pointer, a stack
// address), so the answer comes from the slots alone, never from a header.
bool TagOf(const void* block, Tag* tag) {
  if (!block) return false;
  Heap& heap = GetHeap();
  bool found = false;
  uint64_t packed = 0;
  heap.ForEachLive([&](void* live, const Slot& slot) {
    if (found || live != block) return;
    packed = slot.packed.load(std::memory_order_relaxed);
    found = true;
  });
  if (!found) return false;
  if (tag) {
    const Site* site = heap.sites.At(static_cast<uint32_t>(packed & kSiteMask));
    *tag = Tag{site->file, site->line, site->function, site->module, static_cast<size_t>(packed >> kSiteBits)};
  }
  return true;
}

void FailNextAllocations(int n) { g_failNext.store(n); }

void UseBlockCache(bool on) { g_useCache.store(on); }

}  // namespace heapwell

extern "C" {

BOOL PALA_MallocMemory2(void** out, size_t size, const char* file, int line, const char* function,
                        const char* module) {
  if (!out) return FALSE;
  *out = heapwell::Allocate(size, heapwell::SiteOf(file, line, function, module));
  return *out ? TRUE : FALSE;
}

BOOL PALA_ReallocMemory2(void** inout, size_t size, const char* file, int line, const char* function,
                         const char* module) {
  if (!inout) return FALSE;
  if (!*inout) return PALA_MallocMemory2(inout, size, file, line, function, module);
  void* old = *inout;
  if (heapwell::ShouldFail()) {
    *inout = nullptr;
    return FALSE;
  }
  const heapwell::Site* site = heapwell::SiteOf(file, line, function, module);
  if (!heapwell::Tracked(old)) {
    // Not a block of this heap: moved by the heap that made it, and tracked from now on.
    void* copy = heapwell::Allocate(size, site);
    if (!copy) {
      *inout = nullptr;
      return FALSE;
    }
    std::memcpy(copy, old, std::min(size, malloc_usable_size(old)));
    std::free(old);
    *inout = copy;
    return TRUE;
  }
  // The slot keeps the old address while the block moves (clearing it would let its
  // owner hand the slot out meanwhile) and takes the new one when the move succeeds.
  heapwell::Header* header = heapwell::HeaderOf(old);
  heapwell::Slot* slot = header->slot;
  auto* moved = size <= SIZE_MAX - sizeof(heapwell::Header)
                    ? static_cast<heapwell::Header*>(std::realloc(header, sizeof(heapwell::Header) + size))
                    : nullptr;
  if (!moved) {
    *inout = nullptr;
    return FALSE;
  }
  moved->usable = 0;  // the heap may have changed its size
  slot->packed.store(heapwell::Pack(site, size), std::memory_order_relaxed);
  slot->block.store(heapwell::BlockOf(moved), std::memory_order_release);
  *inout = heapwell::BlockOf(moved);
  return TRUE;
}

void PALA_FreeMemory2(void** block, const char*, int, const char*, const char*) {
  if (!block || !*block) return;
  heapwell::Release(*block);
  *block = nullptr;
}

BOOL PALA_StrdupW2(WCHAR** out, const WCHAR* text, const char* file, int line, const char* function,
                   const char* module) {
  return heapwell::Duplicate(out, text, text ? qv::WideLength(text) : 0, file, line, function, module);
}

BOOL PALA_StrdupA2(char** out, const char* text, const char* file, int line, const char* function,
                   const char* module) {
  return heapwell::Duplicate(out, text, text ? std::strlen(text) : 0, file, line, function, module);
}

WCHAR* PALA_StrdupW3(const WCHAR* text, const char* file, int line, const char* function, const char* module) {
  WCHAR* out = nullptr;
  PALA_StrdupW2(&out, text, file, line, function, module);
  return out;
}

void* PALA_MallocMemory(size_t size) {
  return heapwell::Allocate(size, heapwell::SiteOf("", 0, "PALA_MallocMemory", ""));
}

void PALA_FreeMemory(void* block) { heapwell::Release(block); }

}  // extern "C"

// This file's own macros end with it (a unity build compiles the next file after it).
#undef HEAPWELL_POISON
#undef HEAPWELL_UNPOISON
