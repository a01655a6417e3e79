#include "win32/threadpin.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Taken on the starting thread, while the library is surely loaded (its code is calling).
void* TakeReference(const void* code) {
  Dl_info info{};
  if (!code || dladdr(code, &info) == 0 || !info.dli_fname) return nullptr;
  // The program itself is not found by its path and is never unloaded.
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

// The references a thread holds; given back by the thread-exit clean-up of the C library,
// which runs after the thread's function has returned and its C++ thread-exit handlers have
// run, so that nothing of the pinned libraries runs on the thread afterwards.
void GiveBack(void* value) {
  auto* held = static_cast<std::vector<void*>*>(value);
  for (void* handle : *held) dlclose(handle);
  delete held;
}

pthread_key_t HeldKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, &GiveBack);
    return made;
  }();
  return key;
}

void HoldUntilThreadEnds(void* handle) {
  const pthread_key_t key = HeldKey();
  auto* held = static_cast<std::vector<void*>*>(pthread_getspecific(key));
  if (!held) {
    held = new std::vector<void*>;
    pthread_setspecific(key, held);
  }
  held->push_back(handle);
}

class Reference {
 public:
  explicit Reference(void* handle) : m_handle(handle) {}
  ~Reference() {
    if (void* handle = m_handle.exchange(nullptr)) dlclose(handle);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  void* Take() { return m_handle.exchange(nullptr); }

 private:
  std::atomic<void*> m_handle;
};

}  // namespace

namespace qv {

std::function<void()> PinnedThreadBody(const void* code, std::function<void()> body) {
  void* handle = TakeReference(code);
  if (!handle) return body;
  auto reference = std::make_shared<Reference>(handle);
  return [reference, body = std::move(body)] {
    if (void* taken = reference->Take()) HoldUntilThreadEnds(taken);
    body();
  };
}

}  // namespace qv
