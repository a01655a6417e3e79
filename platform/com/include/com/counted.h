// The IUnknown of an object that serves one interface and counts its own references.
//
//   class Holder final : public qv::com::Counted<IDataAdviseHolder> {
//     Holder() : Counted(IID_IDataAdviseHolder) {} ...
//   };  // new Holder() starts with one reference, the creator's
#pragma once

#include <atomic>

#include "com/com.h"

namespace qv::com {

template <class Interface>
class Counted : public Interface {
 public:
  explicit Counted(const IID& iid) : iid_(iid) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == iid_) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

 private:
  IID iid_;
  std::atomic<ULONG> references_{1};
};

}  // namespace qv::com
