// The library's one container: values kept in blocks of 256 under a table of block
// pointers that grows as the entries require (a directory may hold far more names than
// any fixed table would). Entries never move between blocks except when an insertion or
// removal shifts them.
#pragma once

#include <climits>
#include <memory>
#include <new>
#include <vector>

namespace phonetic {

template <class T>
class BlockList {
 public:
  static constexpr int kBlockEntries = 256;

  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;

  int Count() const { return count_; }
  int Capacity() const { return static_cast<int>(blocks_.size()) * kBlockEntries; }

  // False only when memory runs out.
  bool Append(T value) { return Insert(value, count_); }

  // For 0 <= position <= Count(); other positions are ignored (false).
  bool Insert(T value, int position) {
    if (position < 0 || position > count_) return false;
    if (count_ == Capacity() && !Grow()) return false;
    for (int at = count_; at > position; --at) Slot(at) = Slot(at - 1);
    Slot(position) = value;
    ++count_;
    return true;
  }

  // For 0 <= position < Count(); other positions are ignored.
  void Remove(int position) {
    if (position < 0 || position >= count_) return;
    for (int at = position; at + 1 < count_; ++at) Slot(at) = Slot(at + 1);
    --count_;
    Slot(count_) = T{};
  }

  void Clear() {
    blocks_.clear();
    count_ = 0;
  }

  // The entry, or an empty value outside 0..Count()-1.
  T Get(int position) const {
    if (position < 0 || position >= count_) return T{};
    return blocks_[position / kBlockEntries][position % kBlockEntries];
  }

  // Calls visit(entry) for every entry in order, block by block.
  template <class Visit>
  void ForEach(Visit visit) const {
    for (int block = 0, left = count_; left > 0; ++block, left -= kBlockEntries) {
      const T* entries = blocks_[block].get();
      const int inBlock = left < kBlockEntries ? left : kBlockEntries;
      for (int i = 0; i < inBlock; ++i) visit(entries[i]);
    }
  }

  // Binary search over a list kept in ascending order of keyOf(entry): the position of an
  // equal key, or the one's complement of the position where the key would be inserted.
  template <class Key, class KeyOf>
  int Find(const Key& key, KeyOf keyOf) const {
    int low = 0;
    int high = count_ - 1;
    while (low <= high) {
      const int middle = low + (high - low) / 2;
      const Key found = keyOf(Get(middle));
      if (found == key) return middle;
      if (found < key) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    return ~low;
  }

 private:
  T& Slot(int position) { return blocks_[position / kBlockEntries][position % kBlockEntries]; }

  bool Grow() {
    if (Capacity() > INT_MAX - kBlockEntries) return false;
    try {
      blocks_.push_back(std::make_unique<T[]>(kBlockEntries));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<T[]>> blocks_;
  int count_ = 0;
};

}  // namespace phonetic
