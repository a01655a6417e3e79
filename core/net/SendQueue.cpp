/*
 * A first-in, first-out message queue shared between threads. A write copies the caller's bytes
 * into a new element; a read either copies them out and releases the element, or hands over the
 * element itself, which the taker must then release or put back. One mutex guards the list, and a
 * second guards a counter of writes that lets a waiting reader notice a new element.
 */
#include "core/net/SendQueue.h"

#include <cstring>

#include "core/kit/KitMemory.h"
#include "win32/textconv.h"

namespace wirelane {

CElement::CElement(int32_t length, int32_t kind, const char16_t* tag) : m_length(length), m_kind(kind) {
  // Asks for at least one byte, so null data means that the allocation failed.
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
  if (!data || length <= 0) return QUEUE_BAD;
  auto* element = new CElement(length, kind, tag);
  if (!element->data()) {
    element->Release();
    return QUEUE_BAD;
  }
  std::memcpy(element->data(), data, static_cast<size_t>(length));
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_elements.push_back(element);
  }
  // Called after m_mutex is let go: WaitForElement takes m_waitMutex first and m_mutex inside it,
  // and the opposite nesting could deadlock.
  Wake();
  return QUEUE_WRITTEN;
}

void CQueue::WaitForElement(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> wait(m_waitMutex);
  const uint64_t seen = m_writes;
  // The counter is read before this check and both mutex holds overlap, so no write is missed: an
  // element pushed after the check can't raise the counter until wait_for releases m_waitMutex.
  // The wait may also just time out, so the caller must still expect an empty queue.
  if (Count() > 0) return;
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
  // The closing zero is not stored, and an empty string is refused as QUEUE_BAD.
  return WriteMsg(tag, text, static_cast<int32_t>(std::strlen(text)), kind);
}

uint8_t CQueue::PeekMsg(int32_t* kind, int32_t* length) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_elements.empty()) return QUEUE_EMPTY;
  const CElement* head = m_elements.front();
  if (length) *length = head->length();
  if (kind) *kind = head->kind();
  return QUEUE_READ;
}

uint8_t CQueue::ReadMsgInto(int32_t* length, void* buffer, int32_t* kind) {
  if (!buffer || !length || *length <= 0) return QUEUE_BAD;
  CElement* head = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_elements.empty()) return QUEUE_EMPTY;
    head = m_elements.front();
    // Peek, size check and take happen under one lock: a head that does not fit the
    // caller's buffer stays where it is.
    if (head->length() > *length) {
      *length = head->length();
      return QUEUE_BAD;
    }
    m_elements.pop_front();
  }
  // Copied without the lock, since the popped element now belongs to this call alone.
  std::memcpy(buffer, head->data(), static_cast<size_t>(head->length()));
  *length = head->length();
  if (kind) *kind = head->kind();
  head->Release();
  return QUEUE_READ;
}

CElement* CQueue::ReadMsg() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_elements.empty()) return nullptr;
  CElement* head = m_elements.front();
  m_elements.pop_front();
  return head;
}

void CQueue::PutBack(CElement* element) {
  if (!element) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Goes to the front to be read next; several elements must be put back last-read first to keep
    // their order.
    m_elements.push_front(element);
  }
  Wake();
}

std::list<CElement*> CQueue::TakeAll() {
  std::list<CElement*> taken;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  taken.swap(m_elements);
  return taken;
}

void CQueue::Clear() {
  for (CElement* element : TakeAll()) element->Release();
}

int32_t CQueue::Count() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return static_cast<int32_t>(m_elements.size());
}

}  // namespace wirelane
