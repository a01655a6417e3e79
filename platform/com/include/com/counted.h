// The IUnknown of an object that serves one interface and counts its own references.
//
//   class Holder final : public qv::com::Counted<IDataAdviseHolder> {
//     Holder() : Counted(IID_IDataAdviseHolder) {} ...
//   };  // new Holder() starts with one reference, the creator's
#pragma once

#include <atomic>

#include "com/com.h"

namespace qv::com {

// QueryInterface for an object that serves `Interface` under IID_IUnknown, `own` and `base`
// (an interface `Interface` derives from; IID_IUnknown when none): the object with one
// more reference, or E_NOINTERFACE.
template <class Interface>
HRESULT QueryServed(Interface* self, REFIID iid, void** object, const IID& own, const IID& base = IID_IUnknown) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == own || iid == base) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

template <class Interface>
class Counted : public Interface {
 public:
  explicit Counted(const IID& iid, const IID& base = IID_IUnknown) : iid_(iid), base_(base) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryServed(static_cast<Interface*>(this), iid, object, iid_, base_);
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
  IID base_;
  std::atomic<ULONG> references_{1};
};

}  // namespace qv::com
