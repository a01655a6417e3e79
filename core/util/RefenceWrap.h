// Reference counting of the engine's shared objects: the send queue and its elements, the
// transports, the TCP client, the login log and the curl delegates.
#pragma once

#include <atomic>
#include <cstdint>

namespace wirelane {

class IRefenceInterface {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IRefenceInterface() = default;
};

// Implements the counting of interface I: the count starts at 1 and the object deletes
// itself when Release brings it to 0.
template <typename I>
class CRefenceWrap : public I {
 public:
  CRefenceWrap() = default;
  CRefenceWrap(const CRefenceWrap&) = delete;
  CRefenceWrap& operator=(const CRefenceWrap&) = delete;
  virtual ~CRefenceWrap() = default;

  int32_t AddRef() override { return refCount.fetch_add(1) + 1; }
  int32_t Release() override {
    const int32_t left = refCount.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  std::atomic<int32_t> refCount{1};
};

// Holds one reference to a counted object and releases it when it goes.
template <typename T>
class CRefPtr {
 public:
  CRefPtr() = default;
  // Takes over a reference the caller already holds.
  static CRefPtr Adopt(T* object) {
    CRefPtr p;
    p.m_object = object;
    return p;
  }
  // Adds a reference of its own.
  explicit CRefPtr(T* object) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  CRefPtr(const CRefPtr& other) : CRefPtr(other.m_object) {}
  CRefPtr(CRefPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  CRefPtr& operator=(CRefPtr other) noexcept {
    T* held = m_object;
    m_object = other.m_object;
    other.m_object = held;
    return *this;
  }
  ~CRefPtr() { reset(); }

  void reset() {
    T* held = m_object;
    m_object = nullptr;
    if (held) held->Release();
  }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

}  // namespace wirelane
