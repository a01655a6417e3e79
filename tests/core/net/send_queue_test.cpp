/*
 * Exercises a reference-counted send queue from both ends: producers write stanza text with a kind
 * and an optional tag, and a writer peeks at the head, copies it out or takes the element itself.
 * The tests move from plain order and argument checks to threads, the byte limit, the blocking
 * waits and the holding back of messages until a stream is authenticated. The queue tests share a
 * fixture that compares the heap's live count before and after, so a queue, and what is taken from
 * it, must be given up with Release before the test body ends. The last test checks the reference
 * count by itself.
 */
#include "core/dispatch/SendQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch/NetworkProc.h"
#include "heapwell/heapwell.h"

namespace wirelane {
namespace {

// Compares with a count taken at the start rather than with zero, so blocks that were alive before
// the test do not disturb it. TearDown runs after the locals of the test body are gone, so owners
// held in smart pointers have already freed their queues by then.
class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore_ = heapwell::LiveCount("Wirelane"); }
  void TearDown() override { EXPECT_EQ(heapwell::LiveCount("Wirelane"), liveBefore_) << "queue memory leaked"; }
  size_t liveBefore_ = 0;
};

// Building a string from a null pointer is undefined, so a missing tag gets a marker text. That
// also keeps it apart from an empty tag, which stays an empty string.
std::u16string TagOf(const CElement* e) { return e->tag() ? std::u16string(e->tag()) : u"<none>"; }

TEST_F(SendQueueTest, ElementsLeaveInOrderWithKindAndTag) {
  struct Entry {
    std::string text;
    int32_t kind;
    const char16_t* tag;
  };
  const Entry entries[] = {
      {"<iq id='WIN_11'/>", ELEMENT_STANZA, nullptr},
      {"</stream:stream>", ELEMENT_LOGOUT, nullptr},
      {"<iq type='set' id='WIN_12'><auth/></iq>", ELEMENT_AUTH, nullptr},
      {"<message type='chat'>\xE4\xB8\xAD</message>", ELEMENT_SUC_CHAT, nullptr},
      {"<message to='group'/>", ELEMENT_GS_CHAT, u"group-\u4E2D-7"},
      {"<iq type='get'><ping xmlns='eicms:ping'/></iq>", ELEMENT_KEEPALIVE, u""},
  };
  CQueue* queue = new CQueue;
  for (const Entry& e : entries) {
    // A buffer of the test's own, so that it can be overwritten after the call. A null tag is
    // still passed on as null, because null and empty are expected to come out differently.
    std::u16string tagCopy = e.tag ? e.tag : u"";
    EXPECT_EQ(queue->WriteString(e.text.c_str(), e.kind, e.tag ? tagCopy.c_str() : nullptr), QUEUE_WRITTEN);
    tagCopy.assign(tagCopy.size(), u'x');  // the queue keeps its own copy
  }
  EXPECT_EQ(queue->Count(), 6);
  // Alternate the two ways writers take elements.
  for (size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(i);
    const Entry& e = entries[i];
    int32_t kind = -1, length = -1;
    // Peeking leaves the element at the head, and the length it reports sizes the buffer for the
    // read that follows.
    ASSERT_EQ(queue->PeekMsg(&kind, &length), QUEUE_READ);
    // Lengths are in bytes, not characters: the chat stanza holds one character of three UTF-8
    // bytes, so its length is 21 + 3 + 10 = 34.
    EXPECT_EQ(length, static_cast<int32_t>(e.text.size()));
    EXPECT_EQ(kind, e.kind);
    if (i % 2 == 0) {
      // The spare zero byte ends the text, so the buffer can be compared as a C string further
      // down without relying on the queue to terminate it.
      std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
      // Goes in as the buffer's capacity and comes back as the stanza's length, so the value
      // changes from length + 1 to length.
      int32_t inOut = length + 1;
      int32_t readKind = -1;
      ASSERT_EQ(queue->ReadMsgInto(&inOut, buffer.data(), &readKind), QUEUE_READ);
      EXPECT_EQ(inOut, length);
      EXPECT_EQ(readKind, e.kind);
      EXPECT_EQ(std::string(buffer.data()), e.text);
    } else {
      // ReadMsg hands its caller a reference, which the Release at the end of this branch gives
      // up. The text is built from data and length together, so no terminator is assumed.
      CElement* element = queue->ReadMsg();
      ASSERT_NE(element, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(element->data()), static_cast<size_t>(element->length())), e.text);
      EXPECT_EQ(element->kind(), e.kind);
      EXPECT_EQ(TagOf(element), e.tag ? std::u16string(e.tag) : u"<none>");
      element->Release();
    }
  }
  EXPECT_EQ(queue->PeekMsg(nullptr, nullptr), QUEUE_EMPTY);
  // Release returns the references that remain, so zero shows that the test held the last one.
  EXPECT_EQ(queue->Release(), 0);
}

TEST_F(SendQueueTest, BadArgumentsAndEmptyQueue) {
  CQueue* queue = new CQueue;
  char buffer[16] = {};
  int32_t length = sizeof buffer;
  int32_t kind = 0;
  struct Case {
    const char* name;
    uint8_t result;
    uint8_t expected;
  };
  // The calls run here, from top to bottom, while the array is being filled; the loop below only
  // compares their results. The peek comes after the refused writes, so QUEUE_EMPTY also shows
  // that none of them left an element behind.
  const Case cases[] = {
      {"write null data", queue->WriteMsg(nullptr, nullptr, 5, 0), QUEUE_BAD},
      {"write zero length", queue->WriteMsg(nullptr, "abc", 0, 0), QUEUE_BAD},
      {"write negative length", queue->WriteMsg(nullptr, "abc", -1, 0), QUEUE_BAD},
      {"write null text", queue->WriteString(nullptr, 0, nullptr), QUEUE_BAD},
      {"write empty text", queue->WriteString("", 0, nullptr), QUEUE_BAD},
      {"peek empty", queue->PeekMsg(&kind, &length), QUEUE_EMPTY},
      {"read into empty", queue->ReadMsgInto(&length, buffer, &kind), QUEUE_EMPTY},
      {"read into null buffer", queue->ReadMsgInto(&length, nullptr, &kind), QUEUE_BAD},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // A capacity of zero gives QUEUE_BAD rather than QUEUE_EMPTY although nothing is queued, as the
  // null buffer did: the arguments are judged before the contents.
  int32_t zero = 0;
  EXPECT_EQ(queue->ReadMsgInto(&zero, buffer, &kind), QUEUE_BAD);
  EXPECT_EQ(queue->ReadMsg(), nullptr);
  EXPECT_EQ(queue->Count(), 0);
  queue->Release();
}

TEST_F(SendQueueTest, AHeadLargerThanTheBufferStaysQueued) {
  CQueue* queue = new CQueue;
  const std::string big(100, 'z');
  ASSERT_EQ(queue->WriteString(big.c_str(), ELEMENT_STANZA, nullptr), QUEUE_WRITTEN);
  // Only 32 of the 48 bytes are offered to the queue. The other 16 show a write past the end, and
  // the first 32 show a partial copy, since a refused read must touch neither.
  char canary[48];
  std::memset(canary, '#', sizeof canary);
  int32_t length = 32;  // the caller's buffer is the first 32 bytes
  int32_t kind = -1;
  EXPECT_EQ(queue->ReadMsgInto(&length, canary, &kind), QUEUE_BAD);
  EXPECT_EQ(length, 100);  // the size the caller needs
  for (char c : canary) ASSERT_EQ(c, '#');
  // The refused stanza is still at the head, so the caller can try again with the size it was
  // told.
  EXPECT_EQ(queue->Count(), 1);

  // Exactly 100 bytes for 100 characters: a read needs no room for a terminator, so a buffer of
  // the stanza's own length is enough.
  std::vector<char> enough(100);
  length = 100;
  EXPECT_EQ(queue->ReadMsgInto(&length, enough.data(), &kind), QUEUE_READ);
  EXPECT_EQ(std::string(enough.begin(), enough.end()), big);
  queue->Release();
}

TEST_F(SendQueueTest, ManyProducersOneWriter) {
  // Order is promised per producer only. The 6 x 400 = 2400 stanzas may interleave in any way, but
  // those of one producer must arrive in the order it wrote them.
  CQueue* queue = new CQueue;
  constexpr int kProducers = 6;
  constexpr int kEach = 400;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The producer number is captured by value because the loop changes it while the threads run.
    producers.emplace_back([queue, p] {
      for (int i = 0; i < kEach; ++i) {
        // The text names its producer and its place in that producer's sequence, so the reader can
        // rebuild the whole stanza and compare it. The padding runs from 0 to 36 characters, for
        // example 3 at i = 40, so neighbouring stanzas differ in length and a mixed-up length or
        // body shows.
        const std::string text = "<iq from='p" + std::to_string(p) + "' n='" + std::to_string(i) + "'>" +
                                 std::string(static_cast<size_t>(i % 37), 'x') + "</iq>";
        ASSERT_EQ(queue->WriteString(text.c_str(), p % 6, nullptr), QUEUE_WRITTEN);
      }
    });
  }
  // The writer polls as a transport does: peek, grow the buffer, take.
  std::map<int, int> nextFromProducer;
  // Smaller than any stanza here, so the first take has to grow it.
  std::vector<char> buffer(8);
  int received = 0;
  while (received < kProducers * kEach) {
    int32_t kind = -1, length = 0;
    // An empty queue only means that the producers are behind, so the writer gives up its time
    // slice and looks again.
    if (queue->PeekMsg(&kind, &length) != QUEUE_READ) {
      std::this_thread::yield();
      continue;
    }
    if (buffer.size() < static_cast<size_t>(length) + 1) buffer.resize(static_cast<size_t>(length) + 1);
    int32_t inOut = static_cast<int32_t>(buffer.size());
    // The peeked length still fits because this thread is the only one that takes: producers add
    // behind the head and do not replace it. With a second reader the head could change between
    // the two calls.
    ASSERT_EQ(queue->ReadMsgInto(&inOut, buffer.data(), &kind), QUEUE_READ);
    const std::string text(buffer.data(), static_cast<size_t>(inOut));
    int p = -1, n = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "<iq from='p%d' n='%d'>", &p, &n), 2) << text;
    EXPECT_EQ(kind, p % 6);
    // A producer seen for the first time gets 0 from the map, so its first stanza must be number 0
    // and each later one exactly one higher. A lost, doubled or reordered stanza breaks this
    // check.
    EXPECT_EQ(n, nextFromProducer[p]) << "producer " << p << " out of order";
    nextFromProducer[p] = n + 1;
    EXPECT_EQ(text, "<iq from='p" + std::to_string(p) + "' n='" + std::to_string(n) + "'>" +
                        std::string(static_cast<size_t>(n % 37), 'x') + "</iq>");
    ++received;
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(queue->Count(), 0);
  queue->Release();
}

// A writer resting between passes is woken by what ends its rest: a queued element, a
// Wake, or an element that was already waiting. The rest's limit is far beyond any test,
// so a rest that nothing ends holds the test up.
TEST_F(SendQueueTest, AWritersRestEndsWhenThereIsSomethingToDo) {
  struct Case {
    const char* name;
    bool queuedBefore;
    // A plain function pointer is enough because the lambdas capture nothing; the queue comes in
    // as the argument.
    void (*act)(CQueue&);
  } cases[] = {
      {"an element is queued", false, [](CQueue& q) { q.WriteString("<presence/>", ELEMENT_STANZA, nullptr); }},
      {"the queue is woken", false, [](CQueue& q) { q.Wake(); }},
      {"an element already waits", true, [](CQueue&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQueue* queue = new CQueue();
    if (c.queuedBefore) queue->WriteString("<iq/>", ELEMENT_STANZA, nullptr);
    // Cleared by the writer's thread once its wait has returned and polled by this one, hence
    // atomic.
    std::atomic<bool> resting{true};
    std::thread writer([&] {
      queue->WaitForElement(std::chrono::hours(1));
      resting = false;
    });
    // Acting before the rest began is not seen by it (a stopping writer looks at its flag
    // before it rests), so the act is repeated until the writer is up.
    while (resting) {
      // In the first case this may queue several elements before the writer is up; they are left
      // for the queue's last Release to free. In the third case it does nothing, so only the
      // element queued earlier can end the rest.
      c.act(*queue);
      std::this_thread::yield();
    }
    writer.join();
    queue->Release();
  }
}

TEST_F(SendQueueTest, ClearReleasesEachElementOnceAndTakenOnesStayValid) {
  CQueue* queue = new CQueue;
  queue->WriteString("first", ELEMENT_STANZA, u"t1");
  queue->WriteString("second", ELEMENT_STANZA, nullptr);
  queue->WriteString("third", ELEMENT_GS_CHAT, u"t3");
  // The reference moves from the queue to the test, so the Clear that follows has only the second
  // and third elements to release.
  CElement* held = queue->ReadMsg();
  ASSERT_NE(held, nullptr);
  queue->Clear();
  EXPECT_EQ(queue->Count(), 0);
  // Five blocks were counted before Clear: three texts and two tags. The queue and the held
  // element are still alive here but add nothing to this count, which therefore covers only texts
  // and tags.
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), liveBefore_ + 2);  // only the held element's data and tag
  EXPECT_EQ(std::string(reinterpret_cast<char*>(held->data()), 5), "first");
  EXPECT_EQ(held->Release(), 0);
  // Clearing an empty queue is allowed and releases nothing a second time.
  queue->Clear();
  EXPECT_EQ(queue->Release(), 0);
}

// A queue at its limit refuses the stanzas of operations and handlers, and only those:
// the engine's own texts and what was accepted before (put back by a writer, or kept over
// a lost connection) still go in, so nothing accepted is lost to the limit.
TEST_F(SendQueueTest, AtItsLimitOnlyNewStanzasAreRefused) {
  // One text of 60 bytes fits below the limit and a second would make 120, so the second write of
  // each case decides between refusal and exemption.
  constexpr size_t kLimit = 100;
  const std::string sixty(60, 'x');
  struct Case {
    const char* name;
    uint8_t (*write)(CQueue&, const std::string&);
    uint8_t expected;
  } cases[] = {
      {"stanza", [](CQueue& q, const std::string& t) { return q.WriteString(t.c_str(), ELEMENT_STANZA, nullptr); },
       QUEUE_FULL},
      {"chat", [](CQueue& q, const std::string& t) { return q.WriteString(t.c_str(), ELEMENT_SUC_CHAT, nullptr); },
       QUEUE_FULL},
      {"group chat", [](CQueue& q, const std::string& t) { return q.WriteString(t.c_str(), ELEMENT_GS_CHAT, u"g"); },
       QUEUE_FULL},
      {"logout", [](CQueue& q, const std::string& t) { return q.WriteString(t.c_str(), ELEMENT_LOGOUT, nullptr); },
       QUEUE_WRITTEN},
      {"auth", [](CQueue& q, const std::string& t) { return q.WriteString(t.c_str(), ELEMENT_AUTH, nullptr); },
       QUEUE_WRITTEN},
      {"keep-alive",
       [](CQueue& q, const std::string& t) { return q.WriteString(t.c_str(), ELEMENT_KEEPALIVE, nullptr); },
       QUEUE_WRITTEN},
      {"kept message",
       [](CQueue& q, const std::string& t) {
         // The same kind that WriteString refuses in the chat case goes in here, so the exemption
         // belongs to the call and not to the kind.
         return q.WriteKept(nullptr, t.data(), static_cast<int32_t>(t.size()), ELEMENT_SUC_CHAT);
       },
       QUEUE_WRITTEN},
      {"put back",
       [](CQueue& q, const std::string& t) {
         auto* element = new CElement(static_cast<int32_t>(t.size()), ELEMENT_SUC_CHAT, nullptr);
         std::memcpy(element->data(), t.data(), t.size());
         // The queue takes over the element's reference, so there is no Release here. PutBack
         // reports no result, so the row supplies one itself, and the count and byte checks below
         // show that the element went in.
         q.PutBack(element);
         return static_cast<uint8_t>(QUEUE_WRITTEN);
       },
       QUEUE_WRITTEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQueue* queue = new CQueue;
    queue->SetLimit(kLimit);
    ASSERT_EQ(queue->WriteString(sixty.c_str(), ELEMENT_STANZA, nullptr), QUEUE_WRITTEN);
    // The counter is static and belongs to the thread, not to one queue. It keeps the refusals of
    // earlier cases, so only its growth can be checked.
    const uint64_t refusedBefore = CQueue::RefusedOnThisThread();
    EXPECT_EQ(c.write(*queue, sixty), c.expected);
    const bool refused = c.expected == QUEUE_FULL;
    EXPECT_EQ(CQueue::RefusedOnThisThread(), refusedBefore + (refused ? 1 : 0));
    EXPECT_EQ(queue->Count(), refused ? 1 : 2);
    // A refused text leaves the 60 bytes as they were; an exempt one takes the queue to 120, above
    // its limit of 100.
    EXPECT_EQ(queue->Bytes(), refused ? 60u : 120u);
    queue->Release();
  }
}

// The queue counts what it holds as elements come and go, so room comes back as the
// writer takes them, whichever way it takes them.
TEST_F(SendQueueTest, RoomComesBackAsTheWriterTakes) {
  CQueue* queue = new CQueue;
  EXPECT_EQ(queue->Limit(), kDefaultSendQueueLimit);
  queue->SetLimit(30);
  // Three texts of 10 bytes fill the limit of 30 exactly and are all accepted. Only what would go
  // past the limit is refused, here a single further byte.
  ASSERT_EQ(queue->WriteString("0123456789", ELEMENT_STANZA, nullptr), QUEUE_WRITTEN);
  ASSERT_EQ(queue->WriteString("0123456789", ELEMENT_SUC_CHAT, nullptr), QUEUE_WRITTEN);
  ASSERT_EQ(queue->WriteString("0123456789", ELEMENT_GS_CHAT, u"g"), QUEUE_WRITTEN);
  EXPECT_EQ(queue->WriteString("x", ELEMENT_STANZA, nullptr), QUEUE_FULL);
  EXPECT_EQ(queue->Bytes(), 30u);

  std::vector<char> buffer(16);
  int32_t length = static_cast<int32_t>(buffer.size());
  int32_t kind = 0;
  ASSERT_EQ(queue->ReadMsgInto(&length, buffer.data(), &kind), QUEUE_READ);
  EXPECT_EQ(queue->Bytes(), 20u);
  EXPECT_EQ(queue->WriteString("0123456789", ELEMENT_STANZA, nullptr), QUEUE_WRITTEN);
  // The write just before filled the queue to 30 again, so this take brings it back to 20.
  CElement* taken = queue->ReadMsg();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(queue->Bytes(), 20u);
  // Gives the reference back to the queue, which counts the 10 bytes again.
  queue->PutBack(taken);
  EXPECT_EQ(queue->Bytes(), 30u);
  // TakeAll hands over a reference for each element, and the caller has to release them one by
  // one.
  for (CElement* element : queue->TakeAll()) element->Release();
  EXPECT_EQ(queue->Bytes(), 0u);
  EXPECT_EQ(queue->WriteString("0123456789", ELEMENT_STANZA, nullptr), QUEUE_WRITTEN);
  // Zero restores the default limit; it neither closes the queue nor removes the limit.
  queue->SetLimit(0);
  EXPECT_EQ(queue->Limit(), kDefaultSendQueueLimit);
  queue->Release();
}

// Many producers against a full queue and one writer: the queue never holds more than its
// limit, every stanza is either queued once or refused, and nothing taken is counted twice.
TEST_F(SendQueueTest, ProducersNeverTakeTheQueuePastItsLimit) {
  // Room for 51 of the longest texts (51 x 80 = 4080), while the producers offer 8000 texts
  // between them, so the writer has to keep up or writes are refused.
  constexpr size_t kLimit = 4096;
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  CQueue* queue = new CQueue;
  queue->SetLimit(kLimit);
  std::atomic<int> queued{0};
  std::atomic<bool> overLimit{false};
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Lengths of 50, 60, 70 and 80 bytes, so the queue fills in uneven steps and the limit is
      // approached from different distances.
      const std::string text(50 + p * 10, static_cast<char>('a' + p));
      for (int i = 0; i < kEach; ++i)
        if (queue->WriteString(text.c_str(), ELEMENT_STANZA, nullptr) == QUEUE_WRITTEN) ++queued;
      // Comes after the producer's last write, so a count of zero means that nothing more will be
      // queued.
      --producing;
    });
  }
  int taken = 0;
  // The order of the two tests matters: once no producer is left, an empty queue is final. Looking
  // at the queue first would let a last write slip in between, and that element would never be
  // taken.
  while (producing > 0 || queue->Count() > 0) {
    if (queue->Bytes() > kLimit) overLimit = true;
    if (CElement* element = queue->ReadMsg()) {
      ++taken;
      element->Release();
    } else {
      // Kept short because a producer that finishes does not wake this wait, and the loop has to
      // look at the producer count again.
      queue->WaitForElement(std::chrono::milliseconds(10));
    }
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_FALSE(overLimit);
  EXPECT_EQ(taken, queued.load());
  EXPECT_EQ(queue->Bytes(), 0u);
  queue->Release();
}

// A producer that waits for room is let go by the writer's take, not by its own time limit
// (which is far beyond any test).
TEST_F(SendQueueTest, AWaitForRoomEndsWhenTheWriterTakes) {
  CQueue* queue = new CQueue;
  ASSERT_EQ(queue->WriteString("0123456789", ELEMENT_STANZA, nullptr), QUEUE_WRITTEN);
  // Room means fewer bytes queued than the number given: 10 is below 11, so this returns at once
  // in spite of the hour.
  EXPECT_TRUE(queue->WaitForRoom(11, std::chrono::hours(1))) << "room already";
  std::atomic<bool> waiting{true};
  std::thread producer([&] {
    // Ten queued bytes are not below 10, so this waits until the element is taken. If the take
    // comes first, the room is already there and the result is the same.
    EXPECT_TRUE(queue->WaitForRoom(10, std::chrono::hours(1)));
    waiting = false;
  });
  CElement* element = queue->ReadMsg();
  ASSERT_NE(element, nullptr);
  element->Release();
  producer.join();
  EXPECT_FALSE(waiting);
  // Even an empty queue does not hold fewer than 0 bytes, so this can end only by its time limit,
  // and false is how that is reported.
  EXPECT_FALSE(queue->WaitForRoom(0, std::chrono::milliseconds(1))) << "no room below nothing";
  queue->Release();
}

// Ignores the callbacks, so a network object can be tested for its queue and its write calls
// alone.
class QueueOwner : public CNetworkProc {
 public:
  void NWO_CallbackProc(int32_t, int32_t, void*, void*, void*, NWOS_CallbackFucInfo*) override {}
};

// A stream that is not authenticated yet (a new connection's opening and log-in, or one whose
// session ended) takes the engine's own texts past the application's messages, which wait in
// their order; ReadMsg, ReadMsgInto and PeekMsg see the same element.
TEST_F(SendQueueTest, MessagesWaitUntilTheStreamIsAuthenticated) {
  std::atomic<bool> authenticated{false};
  const auto release = [](CQueue* held) {
    held->HoldMessagesUntil(nullptr);
    held->Release();
  };
  // The queue keeps a pointer to the flag, so the deleter takes that pointer away before it gives
  // up the reference. Holding the queue in a smart pointer makes this happen even when an ASSERT
  // leaves the test early, and being declared after the flag, it goes first.
  std::unique_ptr<CQueue, decltype(release)> queue(new CQueue, release);
  queue->HoldMessagesUntil(&authenticated);
  struct Row {
    const char* text;
    int32_t kind;
    // The kind alone does not decide this: the stream opening and the group chat message are both
    // ELEMENT_STANZA, yet only the second has to wait, so the text counts too.
    bool message;
  };
  const Row rows[] = {
      {"<message to='bob@corp' type='chat' id='m1'><body>one</body></message>", ELEMENT_SUC_CHAT, true},
      {"<stream:stream to='corp'>", ELEMENT_STANZA, false},
      {"<message type='group' gid='g1' id='g1'><body resp='g1'>two</body></message>", ELEMENT_GS_CHAT, true},
      {"<message to='r@conference' type='groupchat'><body resp='r1'>three</body></message>", ELEMENT_STANZA, true},
      {"<iq type='set' id='b1'><bind/></iq>", ELEMENT_AUTH, false},
      {"<iq type='get' id='p1'><ping/></iq>", ELEMENT_KEEPALIVE, false},
  };
  for (const Row& row : rows) ASSERT_EQ(queue->WriteString(row.text, row.kind, nullptr), QUEUE_WRITTEN);
  std::vector<std::string> engines;
  for (const Row& row : rows)
    if (!row.message) engines.push_back(row.text);
  const auto text = [](const CRefPtr<CElement>& element) {
    return std::string(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length()));
  };
  int32_t kind = -1;
  int32_t length = 0;
  // The first chat message is at the head but held, so the peek has to pass over it and report the
  // stream opening.
  ASSERT_EQ(queue->PeekMsg(&kind, &length), QUEUE_READ);
  EXPECT_EQ(length, static_cast<int32_t>(engines[0].size()));
  // Adopt takes over the reference that ReadMsg hands out instead of adding one, so the smart
  // pointer's own release is the only one needed.
  const CRefPtr<CElement> first = CRefPtr<CElement>::Adopt(queue->ReadMsg());
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first), engines[0]);
  char buffer[256] = {};
  int32_t size = sizeof buffer;
  ASSERT_EQ(queue->ReadMsgInto(&size, buffer, &kind), QUEUE_READ);
  EXPECT_EQ(std::string(buffer, size), engines[1]);
  const CRefPtr<CElement> third = CRefPtr<CElement>::Adopt(queue->ReadMsg());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind(), ELEMENT_KEEPALIVE);
  // Only messages are left: nothing to take, though three wait.
  EXPECT_FALSE(CRefPtr<CElement>::Adopt(queue->ReadMsg()));
  EXPECT_EQ(queue->PeekMsg(&kind, &length), QUEUE_EMPTY);
  // Count includes the held messages, so a count above zero does not promise that a read will find
  // something.
  EXPECT_EQ(queue->Count(), 3);
  // Setting the flag is enough; the queue looks at it when an element is asked for and needs no
  // call to learn of the change.
  authenticated = true;
  for (const Row& row : rows) {
    if (!row.message) continue;
    const CRefPtr<CElement> message = CRefPtr<CElement>::Adopt(queue->ReadMsg());
    ASSERT_TRUE(message) << row.text;
    EXPECT_EQ(text(message), row.text);
  }
}

TEST_F(SendQueueTest, NetworkObjectWritesPackages) {
  auto owner = std::make_unique<QueueOwner>();
  // The application's messages go out only on an authenticated stream.
  owner->authenticated = true;
  // A null text is refused before anything is queued.
  EXPECT_EQ(owner->WritePackage(nullptr, ELEMENT_STANZA), QUEUE_BAD);
  EXPECT_EQ(owner->queue()->Count(), 0);
  EXPECT_EQ(owner->WritePackage("<presence/>", ELEMENT_STANZA), QUEUE_WRITTEN);
  EXPECT_EQ(owner->WriteTaggedPackage("<message/>", u"gid-1", ELEMENT_GS_CHAT), QUEUE_WRITTEN);
  CElement* first = owner->queue()->ReadMsg();
  EXPECT_EQ(first->tag(), nullptr);
  first->Release();
  CElement* second = owner->queue()->ReadMsg();
  EXPECT_EQ(TagOf(second), u"gid-1");
  EXPECT_EQ(second->kind(), ELEMENT_GS_CHAT);
  second->Release();
  owner->WritePackage("<left-behind/>", ELEMENT_STANZA);  // the destructor empties the queue
}

TEST(RefenceWrapTest, CountsAndDeletesAtZero) {
  // Static because a local struct cannot use the automatic variables of the function around it.
  static int destroyed = 0;
  struct Counted : CRefenceWrap<IRefenceInterface> {
    ~Counted() override { ++destroyed; }
  };
  // A new object starts with one reference, its creator's, which is why the first AddRef gives 2.
  auto* object = new Counted;
  EXPECT_EQ(object->AddRef(), 2);
  {
    // Made from a plain pointer, the smart pointer adds a reference of its own: 2 becomes 3,
    // AddRef and Release go to 4 and back, and leaving the block returns the count to 2.
    CRefPtr<Counted> extra(object);
    EXPECT_EQ(object->AddRef(), 4);
    EXPECT_EQ(object->Release(), 3);
  }
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace wirelane
