// Records that live in their holder's own storage rather than in a block of their own:
// reports built on a task's stack, records that a caller lays out before handing them
// to an operation that only reads them, and stamped heads copied into a container.
#pragma once

#include "records/runtime/RecordInfo.h"

namespace wirelane::records {

// A record on the holder's stack or inside an object. It is cleared and stamped with
// the type's table and reference count 2 (Zero), so that a holder's AddRef/Release pair
// can never bring it to 0 and have Destroy release memory the record does not own. What
// it owns is released with FreeMember when it goes; borrowed members are left alone.
template <class T> class LocalRecord {
 public:
  LocalRecord() { RecordOps<T>::Zero(&record_, 0); }
  ~LocalRecord() { RecordOps<T>::FreeMember(&record_); }
  LocalRecord(const LocalRecord&) = delete;
  LocalRecord& operator=(const LocalRecord&) = delete;

  T* get() { return &record_; }
  const T* get() const { return &record_; }
  T* operator->() { return &record_; }
  const T* operator->() const { return &record_; }
  T& operator*() { return record_; }

 private:
  T record_;
};

// Copies a stamped record into an embedded place of a container, header included, so
// that the embedded record carries the stamp (a plain Copy never touches headers). The
// members are copied by the type's Copy, so the place owns copies of its own; the
// container's FreeMember and Free release them as for any embedded record.
template <class T> void CopyStamped(T* place, const T* stamped) {
  if (!place || !stamped) return;
  place->header = stamped->header;
  RecordOps<T>::Copy(place, stamped);
}

}  // namespace wirelane::records
