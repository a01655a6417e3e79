#include "filetrans/FTRequestWatch.h"

#include "core/http/EngineSettings.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {

long FT_FileRequestSeconds() { return NWO_TestBound(u"file_request_seconds", kFileRequestSeconds); }

CFTRequestWatch::CFTRequestWatch(std::function<void()> cut) : m_cut(std::move(cut)), m_thread([this] { Watch(); }) {}

CFTRequestWatch::~CFTRequestWatch() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void CFTRequestWatch::Arm(std::chrono::milliseconds bound) {
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [this] { return !m_cutting; });
    m_deadline = std::chrono::steady_clock::now() + bound;
    m_expired = false;
  }
  m_changed.notify_all();
}

void CFTRequestWatch::Disarm() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [this] { return !m_cutting; });
  m_deadline.reset();
}

bool CFTRequestWatch::Expired() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_expired;
}

void CFTRequestWatch::Watch() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_ended) {
    if (!m_deadline) {
      m_changed.wait(hold);
      continue;
    }
    const auto deadline = *m_deadline;
    if (m_changed.wait_until(hold, deadline) != std::cv_status::timeout || m_deadline != deadline) continue;
    // Past the bound and still the same request.
    m_deadline.reset();
    m_expired = true;
    m_cutting = true;
    hold.unlock();
    WL_LOG("client_debug", "request took longer than %ld s, its handles are closed", FT_FileRequestSeconds());
    m_cut();
    hold.lock();
    m_cutting = false;
    m_changed.notify_all();
  }
}

}  // namespace wirelane
