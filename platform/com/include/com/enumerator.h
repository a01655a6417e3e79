// The IEnumXXX enumerators over a snapshot: the items are copied when the enumerator is
// made, and every item handed out by Next is the receiver's own (interfaces AddRef'ed).
//
//   std::vector<CONNECTDATA> now = ...;  // borrowed: the snapshot takes its own references
//   *out = qv::com::NewEnumerator<IEnumConnections>(IID_IEnumConnections, now);
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "com/counted.h"
#include "com/oledata.h"
#include "com/olecontrol.h"

namespace qv::com {

// The references an item carries.
inline void EnumItemAddRef(FORMATETC&) {}
inline void EnumItemRelease(FORMATETC&) {}
inline void EnumItemAddRef(STATDATA& item) {
  if (item.pAdvSink) item.pAdvSink->AddRef();
}
inline void EnumItemRelease(STATDATA& item) {
  if (item.pAdvSink) item.pAdvSink->Release();
}
inline void EnumItemAddRef(CONNECTDATA& item) {
  if (item.pUnk) item.pUnk->AddRef();
}
inline void EnumItemRelease(CONNECTDATA& item) {
  if (item.pUnk) item.pUnk->Release();
}
inline void EnumItemAddRef(IConnectionPoint*& item) {
  if (item) item->AddRef();
}
inline void EnumItemRelease(IConnectionPoint*& item) {
  if (item) item->Release();
}

template <class Interface, class Item>
class Enumerator final : public Counted<Interface> {
 public:
  // The snapshot that clones share.
  struct Snapshot {
    std::vector<Item> items;
    ~Snapshot() {
      for (Item& item : items) EnumItemRelease(item);
    }
  };

  Enumerator(const IID& iid, std::shared_ptr<Snapshot> snapshot, size_t position)
      : Counted<Interface>(iid), iid_(iid), snapshot_(std::move(snapshot)), position_(position) {}

  HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!items) return E_POINTER;
    // Without a place for the count only one item may be asked for.
    if (count != 1 && !fetched) return E_INVALIDARG;
    const std::vector<Item>& all = snapshot_->items;
    size_t n = std::min<size_t>(count, all.size() - position_);
    for (size_t i = 0; i < n; ++i) {
      items[i] = all[position_ + i];
      EnumItemAddRef(items[i]);
    }
    position_ += n;
    if (fetched) *fetched = static_cast<ULONG>(n);
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = snapshot_->items.size() - position_;
    if (count > left) {
      position_ = snapshot_->items.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** copy) override {
    if (!copy) return E_POINTER;
    *copy = new Enumerator(iid_, snapshot_, position_);
    return S_OK;
  }

 private:
  ~Enumerator() override = default;
  IID iid_;  // for clones
  std::shared_ptr<Snapshot> snapshot_;
  size_t position_;
};

// A new enumerator (one reference, the caller's) over copies of the items.
template <class Interface, class Item>
Interface* NewEnumerator(const IID& iid, std::vector<Item> items) {
  using Enum = Enumerator<Interface, Item>;
  auto snapshot = std::make_shared<typename Enum::Snapshot>();
  snapshot->items = std::move(items);
  for (Item& item : snapshot->items) EnumItemAddRef(item);
  return new Enum(iid, std::move(snapshot), 0);
}

}  // namespace qv::com
