// The reference-counted task of the support kit: a callback with its user data that a
// thread pool runs while the owner's state flag is not 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "basewell/basewell.h"

namespace wirelane {

class CThreadTask : public ITask {
 public:
  typedef void (*Callback)(void* userData);

  CThreadTask() = default;
  CThreadTask(const CThreadTask&) = delete;
  CThreadTask& operator=(const CThreadTask&) = delete;

  LONG AddRef() override { return m_refCount.fetch_add(1) + 1; }
  LONG Release() override;
  INT GetState() override { return m_state.load(); }
  void SetState(INT state) override { m_state = state; }
  void Run() override { RunCallback(); }
  // Calls the callback with the user data when there is one and the state is not 0.
  void RunCallback();

  void SetCallback(Callback callback, void* userData) {
    m_callback = callback;
    m_userData = userData;
  }

 protected:
  ~CThreadTask() override = default;

 private:
  std::atomic<LONG> m_refCount{1};
  std::atomic<INT> m_state{1};
  void* m_userData = nullptr;
  Callback m_callback = nullptr;
};

}  // namespace wirelane
