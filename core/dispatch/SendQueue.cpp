#include "core/dispatch/SendQueue.h"

#include <algorithm>
#include <cstring>

#include "core/dispatch/UnsentMessage.h"
#include "core/kit/KitMemory.h"
#include "core/util/WirelaneLog.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

thread_local uint64_t t_refused = 0;

// The engine's own texts (log-in, log-out, keep-alive) are few and small and must get
// through; the limit is for what operations and handlers queue.
bool IsLimited(int32_t kind) { return kind == ELEMENT_STANZA || kind == ELEMENT_SUC_CHAT || kind == ELEMENT_GS_CHAT; }

}  // namespace

CElement::CElement(int32_t length, int32_t kind, const char16_t* tag) : m_length(length), m_kind(kind) {
  m_data = static_cast<uint8_t*>(KitAlloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (tag) {
    const size_t units = qv::WideLength(tag) + 1;
    m_tag = static_cast<char16_t*>(KitAlloc(units * sizeof(char16_t)));
    if (m_tag) std::memcpy(m_tag, tag, units * sizeof(char16_t));
  }
}

CElement::~CElement() {
  KitFree(m_data);
  KitFree(m_tag);
}

CQueue::~CQueue() { Clear(); }

uint8_t CQueue::WriteMsg(const char16_t* tag, const void* data, int32_t length, int32_t kind) {
  return Write(tag, data, length, kind, IsLimited(kind));
}

uint8_t CQueue::WriteKept(const char16_t* tag, const void* data, int32_t length, int32_t kind, int32_t failedSends) {
  return Write(tag, data, length, kind, false, failedSends);
}

uint8_t CQueue::Write(const char16_t* tag, const void* data, int32_t length, int32_t kind, bool limited,
                      int32_t failedSends) {
  if (!data || length <= 0) return QUEUE_BAD;
  const size_t size = static_cast<size_t>(length);
  // Looked at before the copy is made and again as it is queued: a refused stanza costs
  // no copy, and writers at the same moment never take the queue past its limit together.
  // The first refusal of a fill is logged, after the lock is left.
  bool first = false;
  size_t queued = 0;
  auto refused = [&]() -> bool {
    if (!limited || m_bytes + size <= m_limit) return false;
    first = !m_full;
    queued = m_bytes;
    m_full = true;
    ++t_refused;
    return true;
  };
  auto refuse = [&]() -> uint8_t {
    if (first)
      WL_LOG("client_debug", "send queue full: %zu bytes queued, %zu more refused (limit %zu)", queued, size, Limit());
    return QUEUE_FULL;
  };
  bool full = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    full = refused();
  }
  if (full) return refuse();
  auto* element = new CElement(length, kind, tag);
  if (!element->data()) {
    element->Release();
    return QUEUE_BAD;
  }
  std::memcpy(element->data(), data, size);
  element->SetFailedSends(failedSends);
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    full = refused();
    if (!full) {
      m_elements.push_back(element);
      m_bytes += size;
    }
  }
  if (full) {
    element->Release();
    return refuse();
  }
  Wake();
  return QUEUE_WRITTEN;
}

void CQueue::Taken(const CElement& element) {
  m_bytes -= static_cast<size_t>(element.length());
  if (m_bytes < m_limit) m_full = false;
}

void CQueue::NotifyTaken() {
  // Taken with the waits' lock, so that a wait that has just found no room is waiting
  // already when it is told.
  { std::lock_guard<std::mutex> wait(m_waitMutex); }
  m_drained.notify_all();
}

bool CQueue::WaitForRoom(size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> wait(m_waitMutex);
  return m_drained.wait_for(wait, limit, [&] { return Bytes() < bytes; });
}

size_t CQueue::Bytes() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_bytes;
}

size_t CQueue::Limit() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_limit;
}

void CQueue::SetLimit(size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_limit = bytes > 0 ? bytes : kDefaultSendQueueLimit;
}

uint64_t CQueue::RefusedOnThisThread() { return t_refused; }

void CQueue::WaitForElement(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> wait(m_waitMutex);
  const uint64_t seen = m_writes;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (FirstTakeable() != m_elements.end()) return;
  }
  m_written.wait_for(wait, limit, [&] { return m_writes != seen; });
}

void CQueue::Wake() {
  {
    std::lock_guard<std::mutex> wait(m_waitMutex);
    ++m_writes;
  }
  m_written.notify_all();
}

uint8_t CQueue::WriteString(const char* text, int32_t kind, const char16_t* tag) {
  if (!text) return QUEUE_BAD;
  return WriteMsg(tag, text, static_cast<int32_t>(std::strlen(text)), kind);
}

void CQueue::HoldMessagesUntil(const std::atomic<bool>* open) { m_messagesOpen = open; }

std::list<CElement*>::iterator CQueue::FirstTakeable() {
  const std::atomic<bool>* open = m_messagesOpen.load();
  if (!open || open->load()) return m_elements.begin();
  // Only the first bytes are looked at: an engine stanza that merely starts like a message
  // waits as well, which only delays it.
  return std::find_if(m_elements.begin(), m_elements.end(),
                      [](const CElement* element) { return !MayBeUnsentMessage(*element); });
}

uint8_t CQueue::PeekMsg(int32_t* kind, int32_t* length) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const auto takeable = FirstTakeable();
  if (takeable == m_elements.end()) return QUEUE_EMPTY;
  const CElement* head = *takeable;
  if (length) *length = head->length();
  if (kind) *kind = head->kind();
  return QUEUE_READ;
}

uint8_t CQueue::ReadMsgInto(int32_t* length, void* buffer, int32_t* kind) {
  if (!buffer || !length || *length <= 0) return QUEUE_BAD;
  CElement* head = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto takeable = FirstTakeable();
    if (takeable == m_elements.end()) return QUEUE_EMPTY;
    head = *takeable;
    // Peek, size check and take happen under one lock: a head that does not fit the
    // caller's buffer stays where it is.
    if (head->length() > *length) {
      *length = head->length();
      return QUEUE_BAD;
    }
    m_elements.erase(takeable);
    Taken(*head);
  }
  NotifyTaken();
  std::memcpy(buffer, head->data(), static_cast<size_t>(head->length()));
  *length = head->length();
  if (kind) *kind = head->kind();
  head->Release();
  return QUEUE_READ;
}

CElement* CQueue::ReadMsg() {
  CElement* head = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto takeable = FirstTakeable();
    if (takeable == m_elements.end()) return nullptr;
    head = *takeable;
    m_elements.erase(takeable);
    Taken(*head);
  }
  NotifyTaken();
  return head;
}

void CQueue::PutBack(CElement* element) {
  if (!element) return;
  {
    // It was accepted before: back it goes, whatever the limit.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_elements.push_front(element);
    m_bytes += static_cast<size_t>(element->length());
  }
  Wake();
}

std::list<CElement*> CQueue::TakeAll() {
  std::list<CElement*> taken;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    taken.swap(m_elements);
    m_bytes = 0;
    m_full = false;
  }
  NotifyTaken();
  return taken;
}

void CQueue::Clear() {
  for (CElement* element : TakeAll()) element->Release();
}

int32_t CQueue::Count() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return static_cast<int32_t>(m_elements.size());
}

CTakenElement::CTakenElement(CQueue* queue) : m_queue(queue), m_element(queue ? queue->ReadMsg() : nullptr) {}

void CTakenElement::Settle() {
  CElement* element = m_element;
  m_element = nullptr;
  if (!element) return;
  if (!m_written && IsUnsentMessage(*element)) {
    m_queue->PutBack(element);
    return;
  }
  element->Release();
}

}  // namespace wirelane
