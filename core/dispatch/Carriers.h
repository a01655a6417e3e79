// The carriers through which a pending request holds its records: each owns one record
// (freed with its type's Free when the carrier goes) or one text. The request's input
// carrier holds the copy of the caller's record, its result carrier the record the result
// reader built; the completion step hands both records to the callback.
#pragma once

#include "core/dispatch/Request.h"
#include "records/NWOS.h"
#include "records/runtime/RecordInfo.h"

namespace wirelane {

// A carrier that owns one record of type T, given up to it by its maker (null allowed).
template <class T> class CParamRecord : public CParameter {
 public:
  using Record = T;
  explicit CParamRecord(T* record = nullptr) : CParameter(record) {}
  ~CParamRecord() override { records::RecordOps<T>::Free(record()); }
  T* record() const { return static_cast<T*>(m_payload); }
};

#define CARRIER(Class, Type)                             \
  class Class : public CParamRecord<Type> {              \
   public:                                               \
    using CParamRecord<Type>::CParamRecord;              \
  };
#define CARRIER_NAMED(Class, Type)                                  \
  class Class : public CParamRecord<Type> {                         \
   public:                                                          \
    using CParamRecord<Type>::CParamRecord;                         \
    const char* ClassName() const override { return #Class; }       \
  };
#include "core/dispatch/Carriers.def"
#undef CARRIER
#undef CARRIER_NAMED

// A copied narrow text (a message id of the room readers); equal when the texts are.
class CParam_String : public CParameter {
 public:
  explicit CParam_String(const char* text);
  ~CParam_String() override;
  bool IsEqual(const CParameter* other) const override;
  const char* ClassName() const override { return "CParam_String"; }
  const char* text() const { return static_cast<const char*>(m_payload); }
};

}  // namespace wirelane
