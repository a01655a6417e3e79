/*
 * Checks events, waits on several handles, mutexes, semaphores, critical sections and interlocked
 * operations by what the calls return and the state they leave behind. Rules that fit a table run
 * as parameterised tests, while those that need another thread start it with StartThread and often
 * carry its finding back as the exit code. Waits with a zero timeout serve as probes, but a
 * successful one also takes an auto-reset event, a semaphore count or a mutex level, so the order
 * of the checks matters. INFINITE waits stand where another thread must first get somewhere, so
 * nothing here depends on sleeping.
 */
#include <atomic>
#include <string>
#include <vector>

#include "support.h"

namespace {

using qvtest::ScopedHandle;
using qvtest::StartThread;

// Puts the running test's name into the object name, so tests in one process do not open each
// other's objects: "mutex" inside NamedMutexIsOneObjectPerName gives
// "qv-NamedMutexIsOneObjectPerName-mutex". It needs a running test, as current_test_info() is null
// outside one. The same argument within one test gives the same name again.
std::u16string UniqueName(const char* what) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return qv::Utf8ToUtf16(std::string("qv-") + test->name() + "-" + what);
}

// --- events -----------------------------------------------------------------------------

// Each step acts on one event and says what an immediate wait then returns.
enum class Act { kNone, kSet, kSetTwice, kReset };
struct EventCase {
  const char* name;
  BOOL manual;
  BOOL initial;
  // Steps share one event and run in order, so what a wait takes in one step is missing in the
  // next.
  std::vector<std::pair<Act, DWORD>> steps;
};

// In AutoReleasesOneWaitPerSet the event starts clear and the first wait times out; after a set
// one wait succeeds and clears it, so the following wait times out again. AutoSetTwiceStillOnce
// shows that sets are not counted: two sets in a row satisfy a single wait.
const EventCase kEventCases[] = {
    {"ManualStartsSignaled", TRUE, TRUE, {{Act::kNone, WAIT_OBJECT_0}, {Act::kNone, WAIT_OBJECT_0}}},
    {"ManualStaysSetUntilReset",
     TRUE,
     FALSE,
     {{Act::kNone, WAIT_TIMEOUT},
      {Act::kSet, WAIT_OBJECT_0},
      {Act::kNone, WAIT_OBJECT_0},
      {Act::kReset, WAIT_TIMEOUT},
      {Act::kSet, WAIT_OBJECT_0}}},
    {"AutoReleasesOneWaitPerSet",
     FALSE,
     FALSE,
     {{Act::kNone, WAIT_TIMEOUT},
      {Act::kSet, WAIT_OBJECT_0},
      {Act::kNone, WAIT_TIMEOUT},
      {Act::kSet, WAIT_OBJECT_0},
      {Act::kNone, WAIT_TIMEOUT}}},
    {"AutoStartsSignaledOnce", FALSE, TRUE, {{Act::kNone, WAIT_OBJECT_0}, {Act::kNone, WAIT_TIMEOUT}}},
    {"AutoSetTwiceStillOnce", FALSE, FALSE, {{Act::kSetTwice, WAIT_OBJECT_0}, {Act::kNone, WAIT_TIMEOUT}}},
    {"AutoResetBeforeWait", FALSE, TRUE, {{Act::kReset, WAIT_TIMEOUT}}},
};

class EventStates : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventStates, FollowWindowsRules) {
  const EventCase& c = GetParam();
  ScopedHandle event(CreateEventW(nullptr, c.manual, c.initial, nullptr));
  ASSERT_NE(nullptr, event.get());
  int step = 0;
  for (const auto& [act, expected] : c.steps) {
    // kNone and kReset give 0 sets here, so kNone goes straight to the wait and looks at what the
    // previous step left.
    const int sets = act == Act::kSet ? 1 : act == Act::kSetTwice ? 2 : 0;
    for (int i = 0; i < sets; ++i) ASSERT_TRUE(SetEvent(event));
    if (act == Act::kReset) {
      ASSERT_TRUE(ResetEvent(event));
    }
    // The zero timeout makes this a probe that cannot hang, yet on an auto-reset event a
    // successful probe clears the state the next step starts from.
    EXPECT_EQ(expected, WaitForSingleObject(event, 0)) << "step " << step++;
  }
}

// The name field becomes part of the test's name, so it must be unique within the table and hold
// only characters googletest accepts there, which rules out spaces and dashes.
INSTANTIATE_TEST_SUITE_P(All, EventStates, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Event, SetWakesWaitersOnOtherThreads) {
  ScopedHandle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<HANDLE> waiters;
  // Some threads may reach their wait only after SetEvent. That does not matter with a
  // manual-reset event, which stays set and lets late arrivals through as well.
  for (int i = 0; i < 4; ++i) waiters.push_back(StartThread([&] { return WaitForSingleObject(manual, INFINITE); }));
  SetEvent(manual);
  // Joining all four threads comes before the exit codes are read, and also before `manual`, which
  // the lambdas hold by reference, is closed.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, waiters.data(), TRUE, INFINITE));
  for (HANDLE waiter : waiters) {
    // Starts at 1 because WAIT_OBJECT_0 is zero: if the exit code were never filled in, the check
    // below would still fail.
    DWORD code = 1;
    GetExitCodeThread(waiter, &code);
    EXPECT_EQ(WAIT_OBJECT_0, code);
    CloseHandle(waiter);
  }
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Which thread gets the first set is open, so the test does not assume an order. If neither is
  // waiting yet, the event stays set until one arrives.
  const HANDLE waiters[] = {StartThread([&] { return WaitForSingleObject(event, INFINITE); }),
                            StartThread([&] { return WaitForSingleObject(event, INFINITE); })};
  SetEvent(event);
  // Waits for either thread to end, and the result gives the index of the one that did. The range
  // check must be an ASSERT, because `first` is used as an array index next: 0 makes 1 - first the
  // second waiter, 1 makes it the first.
  const DWORD first = WaitForMultipleObjects(2, waiters, FALSE, INFINITE);
  ASSERT_LT(first, 2u);
  // A single set can have released a single thread, so the other is still blocked in its INFINITE
  // wait and its handle is not signaled.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(waiters[1 - first], 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));  // the set was taken
  // The second set is for the remaining waiter. Without it that thread would never end and the
  // wait below would hang.
  SetEvent(event);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiters[1 - first], INFINITE));
  for (HANDLE waiter : waiters) CloseHandle(waiter);
}

TEST(Event, AnsiNameOpensTheSameEvent) {
  const std::string name = qv::Utf16ToUtf8(UniqueName("ev"));
  ScopedHandle first(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  // A create call succeeds both for a new object and for an existing one, and the last error alone
  // tells them apart. It has to be read before another call can change it.
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  ScopedHandle second(CreateEventW(nullptr, TRUE, FALSE, qv::Utf8ToUtf16(name).c_str()));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  ScopedHandle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, qv::Utf8ToUtf16("Local\\" + name).c_str()));
  ASSERT_NE(nullptr, opened.get());
  // One set through the first handle must show through the other two. The event is manual-reset,
  // so the wait on `second` does not use up the signal before `opened` is checked.
  SetEvent(first);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 0));
}

// --- WaitForMultipleObjects ----------------------------------------------------------

// Three auto-reset events start in the given states; the wait's result and the states
// left afterwards show which events it took.
struct MultiCase {
  const char* name;
  std::vector<bool> initial;
  BOOL waitAll;
  // For a wait on any event, WAIT_OBJECT_0 plus the index of the event taken.
  DWORD expected;
  std::vector<bool> after;
};

// AnyTakesLowestSignaled starts with events 1 and 2 set: the wait returns WAIT_OBJECT_0 + 1,
// clears event 1 and leaves event 2 set. AllPartialTakesNothing lacks event 1, so the wait times
// out and must leave events 0 and 2 set rather than take them on the way.
const MultiCase kMultiCases[] = {
    {"AnyTakesLowestSignaled", {false, true, true}, FALSE, WAIT_OBJECT_0 + 1, {false, false, true}},
    {"AnyFirst", {true, true, true}, FALSE, WAIT_OBJECT_0, {false, true, true}},
    {"AnyNone", {false, false, false}, FALSE, WAIT_TIMEOUT, {false, false, false}},
    {"AllTakesEveryOne", {true, true, true}, TRUE, WAIT_OBJECT_0, {false, false, false}},
    {"AllPartialTakesNothing", {true, false, true}, TRUE, WAIT_TIMEOUT, {true, false, true}},
};

class MultiWait : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiWait, ReturnsAndTakesAsWindows) {
  const MultiCase& c = GetParam();
  std::vector<HANDLE> events;
  // The events must be auto-reset: a manual-reset event would stay set after the wait, and nothing
  // would show which ones it took.
  for (bool on : c.initial) events.push_back(CreateEventW(nullptr, FALSE, on ? TRUE : FALSE, nullptr));
  EXPECT_EQ(c.expected, WaitForMultipleObjects(3, events.data(), c.waitAll, 0));
  for (size_t i = 0; i < events.size(); ++i) {
    // This probe clears an event that is still set, so each event is looked at once and then
    // closed.
    EXPECT_EQ(c.after[i] ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(events[i], 0))
        << "event " << i;
    CloseHandle(events[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(All, MultiWait, ::testing::ValuesIn(kMultiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MultiWait, WaitAllCompletesWhenTheLastArrives) {
  ScopedHandle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ScopedHandle waiter(StartThread([&] {
    // Built inside the thread, so the array lives on the stack of the thread that waits on it.
    const HANDLE both[] = {a, b};
    return WaitForMultipleObjects(2, both, TRUE, INFINITE);
  }));
  SetEvent(a);
  // Only `a` is set here, so the thread cannot have ended, whether or not it has reached its wait
  // yet.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(waiter, 0));
  SetEvent(b);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));
  DWORD code = 1;
  GetExitCodeThread(waiter, &code);
  EXPECT_EQ(WAIT_OBJECT_0, code);
  // Both events were taken together when `b` completed the set, so neither may still be signaled.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(a, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(b, 0));
}

TEST(MultiWait, BadArgumentsFail) {
  // Already signaled, so an argument check that lets a bad call through shows up as a successful
  // wait instead of a timeout.
  ScopedHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.get());
  const HANDLE twice[] = {event, event};
  struct Bad {
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
  };
  // In order: no handles at all, 65 handles where 64 is the limit, a null array, and the same
  // handle twice in a wait for all.
  const Bad cases[] = {
      {0, twice, FALSE}, {MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE}, {1, nullptr, FALSE}, {2, twice, TRUE}};
  for (const Bad& bad : cases) {
    // Clears the error left by the previous case, so that the code checked below must come from
    // this call.
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(bad.count, bad.handles, bad.waitAll, 0)) << bad.count;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // The same handle twice is fine when any one will do, and 64 is the limit, not beyond it.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, twice, FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0));
}

// --- mutexes and semaphores -----------------------------------------------------------

DWORD TryFromOtherThread(HANDLE object) {
  ScopedHandle other(StartThread([object] {
    const DWORD result = WaitForSingleObject(object, 0);
    // The thread that took the mutex has to give it back before it ends, or it would leave it
    // abandoned and the next wait elsewhere would return WAIT_ABANDONED. A timeout took nothing,
    // so there is nothing to release.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(object);
    return result;
  }));
  // Until the thread has ended, its exit code reads STILL_ACTIVE instead of the wait's result.
  WaitForSingleObject(other, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(other, &code);
  return code;
}

TEST(Mutex, IsRecursiveAndOwnedByOneThread) {
  // Asking for initial ownership counts as the first level, so the calling thread needs two
  // releases after the wait below.
  ScopedHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(nullptr, mutex.get());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // second level
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), TryFromOtherThread(mutex));

  ScopedHandle other(StartThread([&] {
    SetLastError(0);
    // The error is read on the thread that made the failing call, because the last error is kept
    // per thread, and travels back as the exit code. 0 would mean the release was wrongly
    // accepted.
    return ReleaseMutex(mutex) ? 0u : GetLastError();
  }));
  WaitForSingleObject(other, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(other, &code);
  EXPECT_EQ(ERROR_NOT_OWNER, code);

  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), TryFromOtherThread(mutex));  // still one level held
  // Levels go from 2 to 1 to 0, and only at 0 can the other thread get the mutex. One more release
  // then fails, as this thread no longer owns it.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WAIT_OBJECT_0, TryFromOtherThread(mutex));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
}

TEST(Mutex, NamedMutexIsOneObjectPerName) {
  const std::u16string name = UniqueName("mutex");
  // A bare HANDLE, not a ScopedHandle, because the test closes it midway to free the name.
  HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());

  // A second create, even asking for ownership, only opens the owned mutex.
  ScopedHandle second(StartThread([&] {
    HANDLE again = CreateMutexW(nullptr, TRUE, name.c_str());
    const DWORD error = GetLastError();
    // The create call reports success even though its ownership request is ignored. The timeout
    // proves that the first thread still owns the mutex.
    const DWORD wait = WaitForSingleObject(again, 0);
    CloseHandle(again);
    // Folds both findings into one exit code: 0 when the mutex already existed and was still
    // owned, 1 otherwise.
    return error == ERROR_ALREADY_EXISTS && wait == WAIT_TIMEOUT ? 0u : 1u;
  }));
  WaitForSingleObject(second, INFINITE);
  DWORD code = 1;
  GetExitCodeThread(second, &code);
  EXPECT_EQ(0u, code);

  // Ownership belongs to the thread and not to a handle, which is why a release through this new
  // handle ends the ownership taken through `first`.
  HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(nullptr, opened);
  EXPECT_TRUE(ReleaseMutex(opened));  // the owner releases through any handle
  EXPECT_EQ(WAIT_OBJECT_0, TryFromOtherThread(first));

  // Once every handle is closed the name is free again.
  CloseHandle(first);
  // The second thread closed its own handle, so these two are the last ones. ERROR_SUCCESS from
  // the next create shows that it made a new object and did not open the old one.
  CloseHandle(opened);
  ScopedHandle fresh(CreateMutexW(nullptr, FALSE, name.c_str()));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
}

TEST(Mutex, NamesAreSharedWithOtherKindsAndMissingNamesFail) {
  const std::u16string name = UniqueName("shared");
  // Has to stay open during the checks below, since it is what keeps the name in use by another
  // kind of object.
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, name.c_str()));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // A name held by another kind gives ERROR_INVALID_HANDLE, while a name nobody holds gives
  // ERROR_FILE_NOT_FOUND, so a caller can tell the two failures apart.
  EXPECT_EQ(nullptr, OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(nullptr, OpenMutexW(MUTEX_ALL_ACCESS, FALSE, UniqueName("missing").c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // Names are case-sensitive, as kernel object names are.
  std::u16string upper = name;
  // Raises ASCII letters only, turning "qv-" into "QV-". The event with the lower-case name is
  // still open, so success without an error means the two names are kept apart.
  for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  ScopedHandle other(CreateMutexW(nullptr, FALSE, upper.c_str()));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
}

TEST(Mutex, OwnerThatEndsAbandonsIt) {
  ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  // The thread takes the mutex and ends without releasing it.
  ScopedHandle owner(StartThread([&] { return WaitForSingleObject(mutex, INFINITE); }));
  WaitForSingleObject(owner, INFINITE);
  DWORD code = 1;
  GetExitCodeThread(owner, &code);
  ASSERT_EQ(WAIT_OBJECT_0, code);
  // WAIT_ABANDONED still hands over ownership, so this counts as the first level held.
  EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, INFINITE));
  // Taken once as abandoned, it is an ordinary owned mutex afterwards.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  // Two releases, one for the abandoned wait and one for the wait after it. The other thread then
  // sees a plain WAIT_OBJECT_0, so the abandoned state is not reported a second time.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WAIT_OBJECT_0, TryFromOtherThread(mutex));
}

TEST(Semaphore, CountsDownAndRefusesToPassItsMaximum) {
  // Starts at 2 of at most 3, so two waits succeed and the third finds a count of 0.
  ScopedHandle semaphore(CreateSemaphoreW(nullptr, 2, 3, nullptr));
  ASSERT_NE(nullptr, semaphore.get());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(semaphore, 0));
  LONG previous = -1;
  // Raises the count from 0 to its maximum of 3 and reports the count before the release.
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
  EXPECT_EQ(0, previous);
  SetLastError(0);
  // 3 + 1 would pass the maximum, so the call is refused as a whole. A release of 0 below is
  // refused too, but as a bad parameter.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(ERROR_TOO_MANY_POSTS, GetLastError());
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // A negative start, a start above the maximum, and a maximum of 0. The first pair spells out its
  // type so that the compiler can deduce the list's type for the bare braces after it.
  for (const auto& [initial, maximum] : {std::pair{-1, 2}, {3, 2}, {0, 0}}) {
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, initial, maximum, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
}

// --- critical sections and interlocked counters ---------------------------------------

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  // Returns 1 if another thread could enter the section and 0 if not. On success that thread
  // leaves again at once, so the check changes nothing.
  auto tryOther = [&] {
    ScopedHandle other(StartThread([&] {
      if (!TryEnterCriticalSection(&section)) return 0u;
      LeaveCriticalSection(&section);
      return 1u;
    }));
    WaitForSingleObject(other, INFINITE);
    // 2 is a value the thread never returns, so an exit code that was not filled in matches
    // neither expectation.
    DWORD code = 2;
    GetExitCodeThread(other, &code);
    return code;
  };
  EXPECT_EQ(0u, tryOther());
  LeaveCriticalSection(&section);
  // Entered twice and left once, the section is still owned; only the second leave lets another
  // thread in.
  EXPECT_EQ(0u, tryOther());
  LeaveCriticalSection(&section);
  EXPECT_EQ(1u, tryOther());
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, GuardsAPlainCounter) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  // Neither atomic nor volatile: the section alone protects it. If two threads were ever inside
  // together, updates could be lost and the total fall short of 6 * 20000 = 120000.
  long counter = 0;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(StartThread([&] {
      for (int r = 0; r < kRounds; ++r) {
        EnterCriticalSection(&section);
        // Entering twice makes the inner leave matter: if it already freed the section, another
        // thread could get in before the outer leave.
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
      return 0u;
    }));
  }
  // The threads use `section` and `counter` by reference, so they must all have ended before the
  // total is read and the section deleted.
  WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
  DeleteCriticalSection(&section);
}

struct InterlockedCase {
  const char* name;
  LONG initial;
  // A plain function pointer, so the lambdas in the table capture nothing and carry their operands
  // in their bodies.
  LONG (*op)(volatile LONG*);
  LONG returned;
  LONG after;
};

// Increment and Decrement return the new value, the exchange calls the old one: ExchangeAdd of -7
// to 5 returns 5 and stores -2. CompareExchangeMiss compares with 4, finds 5 and stores nothing.
// IncrementWraps goes from the largest LONG to the smallest.
const InterlockedCase kInterlockedCases[] = {
    {"Increment", 5, [](volatile LONG* v) { return InterlockedIncrement(v); }, 6, 6},
    {"IncrementWraps", INT32_MAX, [](volatile LONG* v) { return InterlockedIncrement(v); }, INT32_MIN, INT32_MIN},
    {"Decrement", 0, [](volatile LONG* v) { return InterlockedDecrement(v); }, -1, -1},
    {"Exchange", 5, [](volatile LONG* v) { return InterlockedExchange(v, 9); }, 5, 9},
    {"ExchangeAdd", 5, [](volatile LONG* v) { return InterlockedExchangeAdd(v, -7); }, 5, -2},
    {"CompareExchangeHit", 5, [](volatile LONG* v) { return InterlockedCompareExchange(v, 8, 5); }, 5, 8},
    {"CompareExchangeMiss", 5, [](volatile LONG* v) { return InterlockedCompareExchange(v, 8, 4); }, 5, 5},
};

class Interlocked : public ::testing::TestWithParam<InterlockedCase> {};

TEST_P(Interlocked, ReturnsAndStoresAsWindows) {
  const InterlockedCase& c = GetParam();
  // The value sits between two known neighbours, so an operation that writes wider than a LONG, or
  // at the wrong place, changes one of them.
  struct {
    LONG before = 0x11111111;
    volatile LONG value;
    LONG after = 0x22222222;
  } member{0x11111111, c.initial, 0x22222222};
  EXPECT_EQ(c.returned, c.op(&member.value));
  EXPECT_EQ(c.after, member.value);
  EXPECT_EQ(0x11111111, member.before);
  EXPECT_EQ(0x22222222, member.after);
}

INSTANTIATE_TEST_SUITE_P(All, Interlocked, ::testing::ValuesIn(kInterlockedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interlocked, ConcurrentUpdatesLoseNothing) {
  volatile LONG count = 0;
  volatile LONG sum = 0;
  volatile LONGLONG wide = 0;
  PVOID volatile slot = nullptr;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(StartThread([&] {
      for (int r = 0; r < kRounds; ++r) {
        InterlockedIncrement(&count);
        InterlockedExchangeAdd(&sum, 3);
        InterlockedIncrement64(&wide);
        // A compare-exchange loop: the classic way to build other atomic operations. The
        // value it starts from is read with an interlocked call too, as others write it.
        LONG seen;
        // If another thread changes `count` between the read and the exchange, the exchange
        // returns something other than `seen`, stores nothing, and the loop starts over with a
        // fresh value.
        do {
          seen = InterlockedExchangeAdd(&count, 0);
        } while (InterlockedCompareExchange(&count, seen + 1, seen) != seen);
        InterlockedDecrement(&count);
      }
      // Only the first thread finds the slot null and stores the pointer; for the others the
      // comparison fails and the slot keeps its value.
      InterlockedCompareExchangePointer(&slot, const_cast<LONG*>(&count), nullptr);
      return 0u;
    }));
  }
  WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  // Each round adds one, adds one more through the loop and takes one away, a net gain of 1, so 6
  // threads with 20000 rounds give 120000. `sum` gains 3 a round and ends at 360000.
  EXPECT_EQ(kThreads * kRounds, count);
  EXPECT_EQ(3 * kThreads * kRounds, sum);
  EXPECT_EQ(static_cast<LONGLONG>(kThreads) * kRounds, wide);
  EXPECT_EQ(const_cast<LONG*>(&count), InterlockedExchangePointer(&slot, nullptr));
  EXPECT_EQ(nullptr, slot);
}

}  // namespace
