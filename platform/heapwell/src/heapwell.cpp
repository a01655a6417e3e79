#include "heapwell/heapwell.h"

#include <malloc.h>
#include <sched.h>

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

namespace heapwell {
namespace {

// The bookkeeping of a block is a 32-byte header in front of it (the ring of live blocks
// it belongs to, its site and its size); the texts of a tag are kept once per site
// (file, line, function, module), not once per block. A lookup by address alone (TagOf)
// walks the rings, so that any pointer may be asked about without reading before it.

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

// The bookkeeping of a block, in front of the caller's bytes, which keep malloc's
// alignment. The live blocks of a shard form a ring through their headers.
struct alignas(16) Header {
  Header* prev;
  Header* next;
  uint64_t packed;  // site index in the low bits, size above
  uint32_t shard;
  uint32_t mark;  // kLive while the block is live; cleared when it is freed
};
static_assert(sizeof(Header) == 32);

constexpr uint32_t kLive = 0x4C697665;

uint64_t Pack(const Site* site, size_t size) {
  return site->index | (static_cast<uint64_t>(std::min<uint64_t>(size, kSizeMask)) << kSiteBits);
}

Header* HeaderOf(const void* block) { return static_cast<Header*>(const_cast<void*>(block)) - 1; }
void* BlockOf(Header* header) { return header + 1; }

// A spin lock: the sections it guards are a few stores long, and a lock without a
// waiter costs one atomic exchange instead of a mutex's two.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins > 64) sched_yield();  // the holder may have lost its processor
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Blocks are linked into the shard of the allocating thread, so threads seldom meet on
// a lock; a block freed by another thread is unlinked from the shard it names.
struct alignas(64) Shard {
  SpinLock lock;
  Header ring{&ring, &ring, 0, 0, 0};
  size_t count = 0;

  void Link(Header* header) {
    header->prev = &ring;
    header->next = ring.next;
    ring.next->prev = header;
    ring.next = header;
    ++count;
  }
  void Unlink(Header* header) {
    header->prev->next = header->next;
    header->next->prev = header->prev;
    --count;
  }
  template <class F> bool ForEach(F f) {
    for (Header* h = ring.next; h != &ring; h = h->next)
      if (f(h)) return true;
    return false;
  }
};

constexpr uint32_t kShards = 16;

struct Heap {
  Sites sites;
  Shard shards[kShards];
  std::atomic<int> failNext{0};
};

Heap& GetHeap() {
  static Heap* heap = new Heap;  // blocks may be freed by static destructors of any module
  return *heap;
}

// The calling thread's shard, from the address of its stack.
uint32_t ThisThreadShard() {
  int local = 0;
  const auto stack = reinterpret_cast<uintptr_t>(&local) >> 16;
  return static_cast<uint32_t>((stack * 0x9E3779B97F4A7C15u) >> 60) % kShards;
}

bool ShouldFail() {
  std::atomic<int>& fail = GetHeap().failNext;
  int n = fail.load(std::memory_order_relaxed);
  while (n > 0) {
    if (fail.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

const Site* SiteOf(const char* file, int line, const char* function, const char* module) {
  return GetHeap().sites.Find(file ? file : "", line, function ? function : "", module ? module : "");
}

void Track(Header* header, uint64_t packed) {
  header->packed = packed;
  header->shard = ThisThreadShard();
  header->mark = kLive;
  Shard& shard = GetHeap().shards[header->shard];
  std::lock_guard<SpinLock> lock(shard.lock);
  shard.Link(header);
}

void Untrack(Header* header) {
  Shard& shard = GetHeap().shards[header->shard];
  {
    std::lock_guard<SpinLock> lock(shard.lock);
    shard.Unlink(header);
  }
  header->mark = 0;
}

// Whether a block came from here and is still live. The header is read only for
// blocks that carry the mark; a block of another heap is freed by that heap's rules.
bool Tracked(const void* block) { return HeaderOf(block)->mark == kLive; }

void* Allocate(size_t size, const Site* site) {
  if (ShouldFail()) return nullptr;
  // A zero-byte request still yields a distinct block, as the Windows heap does.
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!header) return nullptr;
  Track(header, Pack(site, size));
  return BlockOf(header);
}

void Release(void* block) {
  if (!block) return;
  if (!Tracked(block)) return std::free(block);
  Header* header = HeaderOf(block);
  Untrack(header);
  std::free(header);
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

// Finds a live block by its address alone (the pointer may be anything: a block freed
// long ago, a borrowed pointer, a stack address), so no header is read before a match.
bool FindLive(const void* block, uint64_t* packed) {
  for (Shard& shard : GetHeap().shards) {
    std::lock_guard<SpinLock> lock(shard.lock);
    if (shard.ForEach([&](Header* h) {
          if (BlockOf(h) != block) return false;
          *packed = h->packed;
          return true;
        }))
      return true;
  }
  return false;
}

}  // namespace

size_t LiveCount() {
  size_t n = 0;
  for (Shard& shard : GetHeap().shards) {
    std::lock_guard<SpinLock> lock(shard.lock);
    n += shard.count;
  }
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
  for (Shard& shard : heap.shards) {
    std::lock_guard<SpinLock> lock(shard.lock);
    shard.ForEach([&](Header* h) {
      const size_t index = h->packed & kSiteMask;
      if (index < ofModule.size() && ofModule[index]) ++n;
      return false;
    });
  }
  return n;
}

bool TagOf(const void* block, Tag* tag) {
  uint64_t packed = 0;
  if (!block || !FindLive(block, &packed)) return false;
  if (tag) {
    const Site* site = GetHeap().sites.At(static_cast<uint32_t>(packed & kSiteMask));
    *tag = Tag{site->file, site->line, site->function, site->module, static_cast<size_t>(packed >> kSiteBits)};
  }
  return true;
}

void FailNextAllocations(int n) { GetHeap().failNext.store(n); }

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
  // The block leaves its ring while it moves (its neighbours point at its old place)
  // and rejoins it where it lands, or where it was when the move fails.
  heapwell::Header* header = heapwell::HeaderOf(old);
  const uint64_t kept = header->packed;
  heapwell::Untrack(header);
  auto* moved = size <= SIZE_MAX - sizeof(heapwell::Header)
                    ? static_cast<heapwell::Header*>(std::realloc(header, sizeof(heapwell::Header) + size))
                    : nullptr;
  if (!moved) {
    heapwell::Track(header, kept);
    *inout = nullptr;
    return FALSE;
  }
  heapwell::Track(moved, heapwell::Pack(site, size));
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
