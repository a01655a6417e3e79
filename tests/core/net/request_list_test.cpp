/*
 * Checks the process-wide list of pending network requests: how an answer, an error, a time-out or
 * a lost connection completes an entry, and when one is dropped without a callback. Typically a
 * test allocates a request, adds it to CRequestList, triggers one of these endings and then reads
 * the copies RecordingOwner made in its callback. The list is static state shared between tests,
 * so the fixture clears it after each one, and it runs on a virtual clock that moves by explicit
 * steps. Time-outs are delivered on the list's own thread, which is why the recorder locks and the
 * fixture waits for that thread before stepping. The tests at the end cover request ids and
 * parameter carriers without the fixture.
 */
#include "core/dispatch/RequestList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/NetClock.h"
#include "tests/core/net/NetTestSupport.h"
#include "win32/clock.h"
#include "core/dispatch/RequestStats.h"
#include "core/dispatch/NetworkProc.h"
#include "core/dispatch/Request.h"
#include "core/xml/XMLParse.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Tests add small offsets to this kind to tell their requests apart. The statistics test writes
// the 50 out in its expected text, so both must change together.
constexpr int32_t kTestKind = 50;

// The raw pointers serve only for null checks once the callback has returned; the text and number
// fields are the copies to compare.
struct Delivery {
  int32_t kind = 0;
  int32_t code = 0;
  void* input = nullptr;
  void* result = nullptr;
  void* extra = nullptr;
  NWOS_CallbackFucInfo* info = nullptr;
  std::thread::id thread;
  std::u16string resultText;  // the result payload read as a wide text
  std::u16string inputText;   // the input payload, when the owner reads it as a wide text
  int32_t inputInt = -1;      // the input payload, when the owner reads it as a number
  uint64_t at = 0;            // clock time of the delivery
};

// A network object that records what reaches its callback procedure.
class RecordingOwner : public CNetworkProc {
 public:
  // Runs on whichever thread completes the request: the caller's for an answer, the time-out
  // thread for an expiry.
  void NWO_CallbackProc(int32_t kind, int32_t code, void* input, void* result, void* extra,
                        NWOS_CallbackFucInfo* info) override {
    Delivery d;
    d.kind = kind;
    d.code = code;
    d.input = input;
    d.result = result;
    d.extra = extra;
    d.info = info;
    d.thread = std::this_thread::get_id();
    d.at = NetNowMs();
    // Payloads are freed when the callback returns: keep copies.
    if (result) d.resultText = static_cast<const char16_t*>(result);
    // A void pointer does not tell its type, so the test must set the flag that matches the inputs
    // it attaches; a number read as text would run past its storage.
    if (input && inputIsText) d.inputText = static_cast<const char16_t*>(input);
    if (input && inputIsInt) d.inputInt = *static_cast<const int32_t*>(input);
    // The hook runs before the mutex is taken, so it may block or use the list. It also runs
    // before the delivery is stored, so whoever sees the delivery knows that its hook has
    // finished.
    if (hook) hook(d);
    std::lock_guard<std::mutex> lock(mutex);
    deliveries.push_back(d);
    cv.notify_all();
  }

  // Waits until n deliveries arrived (a guard of a minute against a hung test).
  std::vector<Delivery> WaitFor(size_t n) {
    // The minute is real time, not virtual. A time-out only records a failure and goes on, so the
    // returned copy can hold fewer than n entries and callers should not index it blindly.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return deliveries.size() >= n; }))
        << "only " << deliveries.size() << " of " << n << " deliveries";
    return deliveries;
  }
  // Does not wait. That is enough after an answer or Complete, which deliver before they return; a
  // time-out needs WaitFor or PassUntil first.
  std::vector<Delivery> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return deliveries;
  }

  // Both flags and the hook are read without the mutex, so set them before a request that uses
  // them can be delivered.
  bool inputIsText = false;
  bool inputIsInt = false;
  std::function<void(const Delivery&)> hook;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Delivery> deliveries;
};

// Reads the answer's "value" attribute as its result text on a "result" answer.
class ValueRequest : public CIqResult {
 public:
  using CIqResult::CIqResult;
  // Turns a "result" answer into code 0 plus a text payload and leaves any other type, or a
  // missing one, to the inherited IqError, which works out the error code.
  void IqResult(XmlNode* iq, CNetworkProc* proc) override {
    const char* type = xml_GetAttr(iq, "type");
    if (type && std::string(type) == "result") {
      // A missing attribute becomes an empty text, so no null pointer reaches the conversion.
      const std::u16string value = qv::Utf8ToUtf16(xml_GetAttr(iq, "value") ? xml_GetAttr(iq, "value") : "");
      SetResult(0, new CParam_WString(value.c_str()), true);
      return;
    }
    IqError(iq, proc);
  }
};

// One parsed stanza.
class Stanza {
 public:
  explicit Stanza(const std::string& text) {
    EXPECT_TRUE(m_parser.Create());
    EXPECT_TRUE(m_parser.Parse(text.c_str(), -1, true)) << text;
  }
  // The element is the first child of the parser's root and belongs to the parser, so the Stanza
  // has to outlive every use of this pointer.
  XmlNode* node() const { return m_parser.Root().children[0]; }

 private:
  CXMLParse m_parser;
};

class RequestListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock must be in force before a request is built, because a request's lifetime
    // counts from its construction. Clearing the recent log keeps messages of an earlier test from
    // satisfying a Contains check.
    qv::clock::UseVirtual();
    journo::ClearRecent();
  }
  void TearDown() override {
    // The list goes first, while the virtual clock its time-out thread waits on is still in use.
    CRequestList::Clear();
    qv::clock::UseReal();
  }

  // Moves the virtual clock once the time-out thread waits on it.
  void Pass(uint64_t ms) {
    // Stepping only when a thread is waiting keeps a step from landing in the middle of a pass. A
    // failed assertion here leaves Pass only, not the calling test.
    ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(1));
    qv::clock::Advance(ms);
  }
  // Lets the time-out thread make passes until done() holds.
  template <typename F>
  void PassUntil(F done) {
    // One step equals the 50 ms wait between passes. A 120 s request is still alive after 2400
    // steps (120000 ms) and expires on a later one; the limit of 100000 steps, 5000 s of virtual
    // time, only stops a test that would never finish.
    for (int i = 0; i < 100000 && !done(); ++i) Pass(50);
    ASSERT_TRUE(done());
  }

  // Destroyed after TearDown has cleared the list, so no pending request can point at a dead
  // owner.
  RecordingOwner owner;
};

TEST_F(RequestListTest, AnAnswerCompletesItsRequestOnceWithItsResult) {
  owner.inputIsText = true;
  auto* request = new ValueRequest(&owner, kTestKind);
  request->input = new CParam_WString(u"in");
  // Copied while the request is pending: delivery takes it off the list, and its pointer must not
  // be used after that.
  const int32_t id = request->id;
  ASSERT_TRUE(CRequestList::Add(request));
  // The three escaped bytes are the UTF-8 form of U+4E2D, which the result must show as one UTF-16
  // unit. The hyphen also ends the last hex escape.
  Stanza answer("<iq type='result' id='WIN_" + std::to_string(id) + "' value='\xE4\xB8\xAD-ok'/>");
  EXPECT_EQ(CRequestList::FindAndResult(id, answer.node(), &owner), 0);
  const auto deliveries = owner.Snapshot();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, kTestKind);
  EXPECT_EQ(deliveries[0].code, 0);
  EXPECT_EQ(deliveries[0].resultText, u"\u4E2D-ok");
  EXPECT_EQ(deliveries[0].inputText, u"in");
  // An answer is delivered on the thread that brings it in, before FindAndResult returns, so no
  // wait is needed.
  EXPECT_EQ(deliveries[0].thread, std::this_thread::get_id());
  // A second answer with the same id is a push.
  EXPECT_EQ(CRequestList::FindAndResult(id, answer.node(), &owner), 1);
  EXPECT_EQ(CRequestList::Count(), 0);
}

TEST_F(RequestListTest, ErrorAnswersGiveTheirCodes) {
  struct Case {
    const char* name;
    const char* body;  // the inside of the iq of type 'error'
    int32_t code;
  };
  // The rows fix the precedence. A condition in the stanzas namespace wins even when unknown, so
  // gone-away with code 404 gives 0x7FFFFFFF and not 404. Without a namespace the lookup table's
  // order decides, not the document's: forbidden stands before conflict, yet the code is
  // conflict's 16. A numeric code counts only when it is a whole non-zero number, so "4x" does not
  // become 4.
  const Case cases[] = {
      {"stanzas condition", "<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       16},
      {"condition under the query",
       "<query xmlns='eicms:x'><error><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></query>",
       13},
      {"unknown stanzas condition beats the code",
       "<error code='404'><gone-away xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>", 0x7FFFFFFF},
      {"table order without namespace", "<error><forbidden/><conflict/></error>", 16},
      {"service error", "<error><service-error/></error>", 24},
      {"revoked", "<error><msg-revoked/></error>", 22},
      {"upload not complete", "<error><upload-not-complete/></error>", 231},
      {"numeric code", "<error code='404'/>", 404},
      {"code zero", "<error code='0'/>", 0x7FFFFFFF},
      {"code not a number", "<error code='4x'/>", 0x7FFFFFFF},
      {"no error element", "<query xmlns='eicms:x'/>", 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner.deliveries.clear();
    auto* request = new ValueRequest(&owner, kTestKind);
    ASSERT_TRUE(CRequestList::Add(request));
    const int32_t id = request->id;
    // The stanza's own id is "x" here: the request is found by the id passed to FindAndResult, not
    // by this attribute.
    Stanza answer("<iq type='error' id='x'>" + std::string(c.body) + "</iq>");
    EXPECT_EQ(CRequestList::FindAndResult(id, answer.node(), &owner), 0);
    const auto deliveries = owner.Snapshot();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].code, c.code);
    EXPECT_EQ(deliveries[0].result, nullptr);
  }
}

// Uses the base class directly. Unlike ValueRequest it also looks for an error inside a "result"
// answer: forbidden nested in the query gives 18 although the type reports success.
TEST_F(RequestListTest, GenericRequestCompletesOnAResultWithoutError) {
  struct Case {
    const char* stanza;
    int32_t code;
  };
  const Case cases[] = {
      {"<iq type='result' id='a'/>", 0},
      {"<iq type='result' id='a'><query xmlns='eicms:x'><error><forbidden/></error></query></iq>", 18},
      {"<iq type='error' id='a'><error><not-allowed/></error></iq>", 20},
      // Another type, or none, is not read; the request is delivered as it stands.
      {"<iq type='set' id='a'/>", 0},
      {"<iq id='a'><error><not-allowed/></error></iq>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    owner.deliveries.clear();
    auto* request = new CIqResult(&owner, kTestKind);
    EXPECT_EQ(request->timeoutSeconds, 120);
    ASSERT_TRUE(CRequestList::Add(request));
    Stanza answer(c.stanza);
    CRequestList::FindAndResult(request->id, answer.node(), &owner);
    ASSERT_EQ(owner.Snapshot().size(), 1u);
    EXPECT_EQ(owner.Snapshot()[0].code, c.code);
  }
  // A group is given 300 seconds by default against 120 for a single request. It is only
  // inspected, never added to the list, so it can live on the stack.
  CIqGroup group(&owner, kTestKind);
  EXPECT_EQ(group.timeoutSeconds, 300);
}

TEST_F(RequestListTest, InvalidatingWithoutAListIsLogged) {
  CRequestList::Clear();
  // The return value 1 means that nothing was marked; an unknown id in an existing list gives the
  // same value.
  EXPECT_EQ(CRequestList::IqInvalid(5), 1);
  EXPECT_TRUE(journo::Contains("list null", "client_debug"));
  CRequestList::OutputRequestErrorsOf(&owner);
  // This text does not occur in the "list null" message logged above, so the check proves that the
  // second call logged its own line.
  EXPECT_TRUE(journo::Contains("list is null", "client_debug"));
  EXPECT_FALSE(CRequestList::Add(nullptr));
  EXPECT_TRUE(journo::Contains("the iq is null", "client_debug"));
}

// The list is the process's: a connection's end fails its own session's requests, in their
// order, and leaves another session's (one opened after an account switch) pending.
TEST_F(RequestListTest, ALostConnectionCompletesItsOwnersRequestsWithCode3InOrder) {
  RecordingOwner other;
  owner.inputIsInt = true;
  std::vector<int32_t> ids;
  int32_t othersId = 0;
  for (int i = 0; i < 4; ++i) {
    // The index sets owner, kind and input together, so a delivery shows which request it came
    // from. Index 2 goes to the other session, which leaves 0, 1 and 3 for this one.
    auto* request = new ValueRequest(i == 2 ? &other : &owner, kTestKind + i);
    request->input = new CParam_Int(i);
    if (i == 2) {
      othersId = request->id;
    } else {
      ids.push_back(request->id);
    }
    ASSERT_TRUE(CRequestList::Add(request));
  }
  auto* ownerless = new ValueRequest(nullptr, kTestKind);
  ASSERT_TRUE(CRequestList::Add(ownerless));
  auto* invalid = new ValueRequest(&owner, kTestKind + 9);
  ASSERT_TRUE(CRequestList::Add(invalid));
  // Marked before the connection ends, so it has to vanish without a callback. Of six requests
  // three are delivered, this one is dropped, and two remain.
  CRequestList::IqInvalid(invalid->id);

  CRequestList::OutputRequestErrorsOf(&owner);
  EXPECT_EQ(CRequestList::Count(), 2) << "the other session's request and the ownerless one stay";
  const auto mine = owner.Snapshot();
  ASSERT_EQ(mine.size(), 3u);
  const int expectedKinds[] = {0, 1, 3};
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].code, 3);
    EXPECT_EQ(mine[i].kind, kTestKind + expectedKinds[i]);
    EXPECT_EQ(mine[i].inputInt, expectedKinds[i]);
  }
  EXPECT_TRUE(other.Snapshot().empty()) << "another session's request failed with this connection";
  // Complete returns 0 for an unknown id too, so this loop alone proves nothing; the unchanged
  // count of three deliveries on the next line shows that the requests were really gone.
  for (int32_t id : ids) EXPECT_EQ(CRequestList::Complete(id, 0, nullptr, false), 0);
  EXPECT_EQ(owner.Snapshot().size(), 3u);
  // The other session's request is still answered by its own connection.
  Stanza answer("<iq type='result' value='answered'/>");
  EXPECT_EQ(CRequestList::FindAndResult(othersId, answer.node(), &other), 0);
  ASSERT_EQ(other.Snapshot().size(), 1u);
  EXPECT_EQ(other.Snapshot()[0].code, 0);
}

TEST_F(RequestListTest, RemoveByOwnerTakesOnlyThatOwnersRequests) {
  RecordingOwner retired;
  auto* mine = new ValueRequest(&owner, kTestKind);
  // The retired owner's requests lie on both sides of the kept one, so the removal has to carry on
  // past an entry it leaves in place.
  ASSERT_TRUE(CRequestList::Add(new ValueRequest(&retired, kTestKind)));
  ASSERT_TRUE(CRequestList::Add(mine));
  ASSERT_TRUE(CRequestList::Add(new ValueRequest(&retired, kTestKind)));
  CRequestList::RemoveByOwner(&retired);
  EXPECT_EQ(CRequestList::Count(), 1);
  Stanza answer("<iq type='result' value='kept'/>");
  // Reading the id through the pointer is valid only because this request is still pending.
  EXPECT_EQ(CRequestList::FindAndResult(mine->id, answer.node(), &owner), 0);
  EXPECT_EQ(owner.Snapshot().at(0).resultText, u"kept");
  EXPECT_TRUE(retired.Snapshot().empty());
}

// An operation (or a transfer thread) may still hold a retired object and make a request for
// it: the request is refused, so it never outlives the object in the list and is never
// delivered to a deleted one by a later lost connection.
TEST_F(RequestListTest, ARetiredOwnersNewRequestIsRefused) {
  RecordingOwner retired;
  // Validity is checked when the request is added, so the flag has to be cleared before Add.
  retired.valid = false;
  EXPECT_FALSE(CRequestList::Add(new ValueRequest(&retired, kTestKind)));
  EXPECT_EQ(CRequestList::Count(), 0);
  CRequestList::OutputRequestErrorsOf(&retired);
  EXPECT_TRUE(retired.Snapshot().empty());
}

// CompleteMediaStartSession returns 0 when it completes the request, 1 when the id is unknown and
// 3 when the request is of another kind. The carrier changes hands only on 0, which is why one
// carrier can serve all three calls.
TEST_F(RequestListTest, CompleteAndMediaStartSession) {
  constexpr int32_t kMediaStart = 156;
  // The third argument is the time-out in seconds.
  auto* media = new ValueRequest(&owner, kMediaStart, 60);
  auto* plain = new ValueRequest(&owner, kTestKind);
  ASSERT_TRUE(CRequestList::Add(media));
  ASSERT_TRUE(CRequestList::Add(plain));
  // Both ids are taken now because the requests are gone once completed.
  const int32_t mediaId = media->id, plainId = plain->id;

  auto* carrier = new CParam_WString(u"session");
  EXPECT_EQ(CRequestList::CompleteMediaStartSession(plainId, 0, carrier), 3);
  EXPECT_EQ(CRequestList::Count(), 2);  // the other kind stays pending
  EXPECT_EQ(CRequestList::CompleteMediaStartSession(plainId + 1000, 0, carrier), 1);
  EXPECT_EQ(CRequestList::CompleteMediaStartSession(mediaId, 21, carrier), 0);  // the request owns it now
  ASSERT_EQ(owner.Snapshot().size(), 1u);
  EXPECT_EQ(owner.Snapshot()[0].code, 21);
  EXPECT_EQ(owner.Snapshot()[0].resultText, u"session");

  // Not found: the carrier is freed all the same (the sanitizer build sees a leak if not).
  EXPECT_EQ(CRequestList::Complete(plainId + 1000, 0, new CParam_Int(5), true), 0);
  EXPECT_EQ(CRequestList::Complete(plainId, 7, new CParam_WString(u"done"), true), 0);
  ASSERT_EQ(owner.Snapshot().size(), 2u);
  EXPECT_EQ(owner.Snapshot()[1].code, 7);
  EXPECT_EQ(owner.Snapshot()[1].resultText, u"done");
}

TEST_F(RequestListTest, ClearDropsEverythingSilently) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CRequestList::Add(new ValueRequest(&owner, kTestKind)));
  const size_t live = heapwell::LiveCount("Wirelane");
  CRequestList::Clear();
  EXPECT_EQ(CRequestList::Count(), 0);
  EXPECT_TRUE(owner.Snapshot().empty());
  EXPECT_LE(heapwell::LiveCount("Wirelane"), live);
  CRequestList::Clear();  // twice is harmless
  // Without a list Sync has nothing to work on and returns 1.
  EXPECT_EQ(CRequestList::Sync(), 1);
}

TEST_F(RequestListTest, ARequestTimesOutOnceOnTheTimeoutThread) {
  auto* request = new ValueRequest(&owner, kTestKind);
  const int32_t id = request->id;
  const uint64_t created = qv::NowMs();
  ASSERT_TRUE(CRequestList::Add(request));
  PassUntil([&] { return !owner.Snapshot().empty(); });
  const auto deliveries = owner.Snapshot();
  EXPECT_EQ(deliveries[0].code, 2);
  // Strictly greater: at an age of exactly 120000 ms the request still counts as alive.
  EXPECT_GT(deliveries[0].at - created, 120000u);
  EXPECT_NE(deliveries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(CRequestList::Count(), 0);
  Stanza late("<iq type='result' id='late' value='x'/>");
  // The expired request has left the list, so a late answer finds no match and is reported as 1,
  // like a push.
  EXPECT_EQ(CRequestList::FindAndResult(id, late.node(), &owner), 1);
  // Ten further passes give a second delivery the chance to appear.
  for (int i = 0; i < 10; ++i) Pass(50);
  EXPECT_EQ(owner.Snapshot().size(), 1u);
}


TEST_F(RequestListTest, OneExpiredRequestLeavesPerPass) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CRequestList::Add(new ValueRequest(&owner, kTestKind + i)));
  // One step makes all three overdue at once, a second past their 120 s, so the gaps measured
  // below come from the passes and not from different expiry times.
  Pass(121000);
  PassUntil([&] { return owner.Snapshot().size() == 3; });
  const auto deliveries = owner.Snapshot();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(deliveries[i].kind, kTestKind + static_cast<int32_t>(i));  // list order
    EXPECT_EQ(deliveries[i].code, 2);
    // Each pass ends in a 50 ms wait, so two deliveries are never of the same pass.
    if (i > 0) {
      EXPECT_GE(deliveries[i].at - deliveries[i - 1].at, 50u);
    }
  }
}


TEST_F(RequestListTest, AnInvalidatedRequestIsDroppedWithoutCallback) {
  auto* request = new ValueRequest(&owner, kTestKind);
  ASSERT_TRUE(CRequestList::Add(request));
  const int32_t id = request->id;
  // IqInvalid only marks the request; a later pass of the time-out thread removes it, hence the
  // wait for an empty list.
  EXPECT_EQ(CRequestList::IqInvalid(id), 0);
  EXPECT_EQ(CRequestList::IqInvalid(id + 1000), 1);
  PassUntil([] { return CRequestList::Count() == 0; });
  // Pass first waits until the thread is back in its clock wait, so a callback made by the
  // removing pass would already have been recorded.
  Pass(50);
  EXPECT_TRUE(owner.Snapshot().empty());
}


TEST_F(RequestListTest, CallbacksRunWithTheListUnlocked) {
  // From inside the callback another thread uses the list; with the lock held it would hang.
  std::atomic<int> added{0};
  owner.hook = [&](const Delivery& d) {
    // The requests added below have the next kind. Without this test their own deliveries would
    // add still more requests.
    if (d.kind != kTestKind) return;
    // A separate thread is needed: the delivering thread might get through a lock that it already
    // holds itself.
    auto other = std::async(std::launch::async, [&] {
      added += CRequestList::Add(new ValueRequest(&owner, kTestKind + 1)) ? 1 : 0;
      return CRequestList::Count();
    });
    ASSERT_EQ(other.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the list stayed locked";
    // The request being delivered has already left the list, so only the new one counts. This also
    // holds the second time: the request added by the first callback stands before the timed one
    // and expires a pass earlier.
    EXPECT_EQ(other.get(), 1);
  };
  auto* answered = new ValueRequest(&owner, kTestKind);
  ASSERT_TRUE(CRequestList::Add(answered));
  Stanza answer("<iq type='result' value='a'/>");
  CRequestList::FindAndResult(answered->id, answer.node(), &owner);
  auto* timed = new ValueRequest(&owner, kTestKind);
  ASSERT_TRUE(CRequestList::Add(timed));
  Pass(130000);  // the added request of the first callback expires too
  // The three are the answered request, the one added during its callback, and the timed one,
  // whose callback adds a second.
  PassUntil([&] { return owner.Snapshot().size() >= 3; });
  EXPECT_GE(added.load(), 2);
}


// The hook runs on the time-out thread, so Clear is called by the very thread it has to stop;
// waiting there for that thread to end would never return. The second request is overdue as well
// but must be dropped, not delivered.
TEST_F(RequestListTest, CloseFromATimeoutCallbackDoesNotJoinItself) {
  std::atomic<bool> cleared{false};
  owner.hook = [&](const Delivery&) {
    CRequestList::Clear();
    cleared = true;
  };
  ASSERT_TRUE(CRequestList::Add(new ValueRequest(&owner, kTestKind)));
  ASSERT_TRUE(CRequestList::Add(new ValueRequest(&owner, kTestKind)));
  Pass(121000);
  // WaitFor goes by real time. PassUntil would need a time-out thread waiting on the clock, and
  // Clear may have ended it.
  owner.WaitFor(1);  // the hook has run by then
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(CRequestList::Count(), 0);
  // A new list starts its own thread.
  ASSERT_TRUE(CRequestList::Add(new ValueRequest(&owner, kTestKind + 1)));
  EXPECT_EQ(CRequestList::Count(), 1);
}


// These requests stay on the stack and never enter the list, so no time-out thread is involved and
// the clock can be moved directly. With 20 seconds the request is alive at 20000 ms and dead at
// 20001.
TEST_F(RequestListTest, ARequestLivesForExactlyItsTimeout) {
  ValueRequest request(&owner, kTestKind, 20);
  qv::clock::Advance(20000);
  EXPECT_TRUE(request.IsAlive());
  qv::clock::Advance(1);
  EXPECT_FALSE(request.IsAlive());
  ValueRequest answered(&owner, kTestKind);
  // Having a result ends a request's life at once, whatever time it has left; so does the invalid
  // mark below.
  answered.SetResult(0, nullptr, false);
  EXPECT_FALSE(answered.IsAlive());
  ValueRequest invalid(&owner, kTestKind);
  invalid.invalid = true;
  EXPECT_FALSE(invalid.IsAlive());
}


TEST_F(RequestListTest, StatisticsCountEveryRequestAndReportSlowAndFailedOnes) {
  test::AppFolder folder;
  // Discards whatever was gathered before, so each later call returns only the lines of its own
  // case.
  test::TakeStatistics();
  owner.connectType = CONNECT_HTTPS;
  struct Case {
    const char* name;
    uint64_t takesMs;
    int32_t code;
    bool reported;
  };
  // A detail line is due when a request took more than 2000 ms or ended with a non-zero code. So
  // 2000 ms with code 0 gives only the count line, 2001 ms adds the detail, and 5 ms with code 18
  // adds it as well.
  const Case cases[] = {
      {"quick success", 10, 0, false},
      {"exactly two seconds", 2000, 0, false},
      {"just over two seconds", 2001, 0, true},
      {"quick failure", 5, 18, true},
  };
  const std::string name = NetMessageName(kTestKind);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* request = new ValueRequest(&owner, kTestKind);
    ASSERT_TRUE(CRequestList::Add(request));
    qv::clock::Advance(c.takesMs);
    CRequestList::Complete(request->id, c.code, nullptr, false);
    std::string expected = "count 50 " + name + "\n";
    if (c.reported)
      expected += "slow 3 50 " + name + " " + std::to_string(c.code) + " " + std::to_string(c.takesMs) + "\n";
    EXPECT_EQ(test::TakeStatistics(), expected);
  }
  // Invalidated requests are not counted; ownerless ones are counted but not detailed.
  auto* invalid = new ValueRequest(&owner, kTestKind);
  ASSERT_TRUE(CRequestList::Add(invalid));
  CRequestList::IqInvalid(invalid->id);
  // The invalidated request must be gone before the next one is added; the single count line
  // expected at the end then belongs to the ownerless request alone.
  PassUntil([] { return CRequestList::Count() == 0; });
  auto* ownerless = new ValueRequest(nullptr, kTestKind);
  ASSERT_TRUE(CRequestList::Add(ownerless));
  // Three seconds would count as slow, so the missing detail line is due to the missing owner.
  qv::clock::Advance(3000);
  CRequestList::Complete(ownerless->id, 0, nullptr, false);
  EXPECT_EQ(test::TakeStatistics(), "count 50 " + name + "\n");
}


TEST(RequestIdTest, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<int32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&taken, t] {
      // Each thread fills only its own inner vector and the outer one never changes size, so no
      // lock is needed until the joins below.
      for (int i = 0; i < kEach; ++i) taken[static_cast<size_t>(t)].push_back(NextRequestId());
    });
  for (std::thread& t : threads) t.join();
  std::set<int32_t> all;
  for (const auto& ids : taken) {
    // Within one thread the ids must also rise strictly; across threads only uniqueness is
    // required, 8 times 2000 distinct values.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(RequestIdDeathTest, TheFirstIdOfAProcessIs11) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with a fresh counter
  // The && fixes the order of the two calls, so the first id must be 11 and the next 12. The check
  // runs in the child process, whose exit code carries the verdict back.
  EXPECT_EXIT(std::exit(NextRequestId() == 11 && NextRequestId() == 12 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(CarrierTest, EqualityAndClassNames) {
  CParam_WString a(u"x"), b(u"x"), c(u"y"), none(nullptr);
  CParam_Int one(1), alsoOne(1), two(2);
  CParameter base;
  struct Case {
    const char* name;
    bool actual;
    bool expected;
  };
  // The comparisons are evaluated while the table is built; the loop only checks the stored
  // outcomes. Carriers of different classes are unequal, and a null text does not equal a real
  // one.
  const Case cases[] = {
      {"equal texts", a.IsEqual(&b), true},
      {"different texts", a.IsEqual(&c), false},
      {"null text", none.IsEqual(&a), false},
      {"text against int", a.IsEqual(&one), false},
      {"equal ints", one.IsEqual(&alsoOne), true},
      {"different ints", one.IsEqual(&two), false},
      {"base against itself", base.IsEqual(&base), true},
      {"base against another", base.IsEqual(&a), false},
      {"null other", a.IsSameClass(nullptr), false},
  };
  for (const Case& t : cases) EXPECT_EQ(t.actual, t.expected) << t.name;
  EXPECT_STREQ(a.ClassName(), "CParam_WString");
  EXPECT_STREQ(one.ClassName(), "CParam_Int");
  EXPECT_STREQ(base.ClassName(), "CParameter");
  EXPECT_EQ(one.value(), 1);
  // A carrier built from a null text keeps the null and does not turn it into an empty text.
  EXPECT_EQ(none.GetValue(), nullptr);
}

}  // namespace
}  // namespace wirelane
