// The outgoing stanza queue of a network object: many producers write copied byte
// buffers, one transport writer polls and takes them in arrival order. While the writer
// cannot send (a server that stopped reading) the queue holds at most its limit of bytes
// of stanzas; the engine's own log-in, log-out and keep-alive texts always go in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/util/RefenceWrap.h"

namespace wirelane {

// What the writer does with an element besides writing it.
enum ElementKind : int32_t {
  ELEMENT_STANZA = 0,     // an ordinary stanza
  ELEMENT_LOGOUT = 1,     // the text that ends the stream; the connection counts as closed (111)
  ELEMENT_AUTH = 2,       // the HTTP/curl/WebSocket authentication request
  ELEMENT_SUC_CHAT = 3,   // a one-to-one chat message of the application
  ELEMENT_GS_CHAT = 4,    // a group-session chat message, tagged with the group id
  ELEMENT_KEEPALIVE = 5,  // a keep-alive ping or a clock request
};

// Results of the queue operations.
enum QueueResult : uint8_t {
  QUEUE_READ = 1,
  QUEUE_WRITTEN = 2,
  QUEUE_EMPTY = 3,
  QUEUE_BAD = 6,   // bad argument, no element, or a buffer too small for the head element
  QUEUE_FULL = 7,  // the queue holds its limit of bytes: the stanza was not taken
};

// What the queue holds at most unless the network object sets another limit.
constexpr size_t kDefaultSendQueueLimit = 32u * 1024 * 1024;

class CElement : public CRefenceWrap<IRefenceInterface> {
 public:
  // Allocates length bytes for the caller to fill; duplicates the tag.
  CElement(int32_t length, int32_t kind, const char16_t* tag);
  ~CElement() override;

  uint8_t* data() const { return m_data; }
  int32_t length() const { return m_length; }
  int32_t kind() const { return m_kind; }
  const char16_t* tag() const { return m_tag; }
  // Sends of it that ended without an answer that takes or refuses it (no answer at all, or a
  // session the server no longer knew): a writer gives a message up after a few. Kept over a
  // lost connection with the message itself.
  int32_t FailedSends() const { return m_failedSends.load(); }
  int32_t NoteFailedSend() { return ++m_failedSends; }
  void SetFailedSends(int32_t count) { m_failedSends = count; }

 private:
  uint8_t* m_data = nullptr;
  int32_t m_length = 0;
  int32_t m_kind = 0;
  char16_t* m_tag = nullptr;
  std::atomic<int32_t> m_failedSends{0};
};

class CQueue : public CRefenceWrap<IRefenceInterface> {
 public:
  CQueue() = default;
  ~CQueue() override;

  // 2 queued; 7 when a stanza (kinds 0, 3 and 4) would take the queue past its limit.
  uint8_t WriteMsg(const char16_t* tag, const void* data, int32_t length, int32_t kind);
  uint8_t WriteString(const char* text, int32_t kind, const char16_t* tag);
  // Queues a message that was accepted earlier (kept over a lost connection): the limit
  // does not apply, so nothing already accepted is refused. `failedSends`: what its earlier
  // connections' sends of it came to (CElement::FailedSends).
  uint8_t WriteKept(const char16_t* tag, const void* data, int32_t length, int32_t kind, int32_t failedSends = 0);
  // Length (and kind) of the head element; nothing is removed.
  uint8_t PeekMsg(int32_t* kind, int32_t* length);
  // Copies the head element into buffer and takes it off. *length holds the buffer's
  // capacity on entry and the element's length on return; an element larger than the
  // buffer stays queued, its length is returned through *length and the result is 6.
  uint8_t ReadMsgInto(int32_t* length, void* buffer, int32_t* kind);
  // Takes the head element off; the caller owns the returned reference. Null when empty.
  CElement* ReadMsg();
  // Puts an element that a writer took but could not send back at the head, so that it
  // is not lost with the connection; takes over the caller's reference.
  void PutBack(CElement* element);
  // Takes every element off, in order; the caller owns the returned references.
  std::list<CElement*> TakeAll();
  void Clear();
  int32_t Count();
  // Bytes of the elements queued now, and the most that stanzas may take.
  size_t Bytes();
  size_t Limit();
  // 0 keeps the default.
  void SetLimit(size_t bytes);
  // How many writes this thread has had refused with 7 since it started: a caller that
  // made several writes learns whether any was refused.
  static uint64_t RefusedOnThisThread();
  // Returns once fewer than `bytes` bytes are queued (true, at once when that is so now),
  // or when `limit` has passed (false unless there is room by then).
  bool WaitForRoom(size_t bytes, std::chrono::milliseconds limit);
  // A writer's rest between passes: returns once an element is queued (at once when one
  // waits), Wake is called, or `limit` has passed, so a queued stanza goes out without
  // waiting for the writer's next poll.
  void WaitForElement(std::chrono::milliseconds limit);
  // Ends every writer's rest now (a transport that is stopping).
  void Wake();
  // The application's messages wait on the queue until `open` is set: a writer takes and
  // peeks past them, so a new stream's opening and authentication go out first, and a
  // message put back by an ended connection never opens the next one. Null: no gate. The
  // flag outlives the queue's takers (its owner's session state); whoever sets it wakes the
  // writers.
  void HoldMessagesUntil(const std::atomic<bool>* open);

 private:
  uint8_t Write(const char16_t* tag, const void* data, int32_t length, int32_t kind, bool limited,
                int32_t failedSends = 0);
  // Takes the element off the count (under m_mutex); the waits for room are told after.
  void Taken(const CElement& element);
  void NotifyTaken();
  // The first element a writer may take now (under m_mutex); end() when none.
  std::list<CElement*>::iterator FirstTakeable();

  std::recursive_mutex m_mutex;
  std::atomic<const std::atomic<bool>*> m_messagesOpen{nullptr};
  std::list<CElement*> m_elements;
  size_t m_bytes = 0;
  size_t m_limit = kDefaultSendQueueLimit;
  // Set by the first refusal and cleared once the queue has room again, so that a full
  // queue is logged once and not at every refused stanza.
  bool m_full = false;
  std::mutex m_waitMutex;
  std::condition_variable m_written;
  std::condition_variable m_drained;
  uint64_t m_writes = 0;
};

// A writer's hold on the element it took from the head of a queue. Every transport's writer
// keeps one rule through it: an element leaves the queue for good only once the transport has
// written it whole (a socket took every byte; the HTTP binding's server answered its POST with
// 200). Any other end (a stop between frames, a failed or unanswered POST, a cut send) puts
// an application's message back at the head, where the reconnection sends it again or the
// session's end reports it; the engine's own texts are made anew by the next connection.
//
//   CTakenElement taken(queue);
//   if (!taken) return 3;
//   if (Send(taken->data(), taken->length()) == TCP_SEND_DONE) taken.Written();
//   taken.Settle();  // before the failure is reported: its clean-up finds the message queued
class CTakenElement {
 public:
  explicit CTakenElement(CQueue* queue);
  ~CTakenElement() { Settle(); }
  CTakenElement(const CTakenElement&) = delete;
  CTakenElement& operator=(const CTakenElement&) = delete;

  explicit operator bool() const { return m_element != nullptr; }
  CElement* get() const { return m_element; }
  CElement* operator->() const { return m_element; }
  // The transport wrote it whole: it leaves the queue for good.
  void Written() { m_written = true; }
  // Ends the hold now: an element not written goes back (an application's message) or is
  // dropped. Idempotent; the destructor settles what was not settled.
  void Settle();

 private:
  CQueue* m_queue;
  CElement* m_element;
  bool m_written = false;
};

}  // namespace wirelane
