// A seeded random walk through the application's calls and the server's events, over each
// transport (TCP, WebSocket, the HTTP binding): log-ins, log-outs, sends, the server's reset
// or end of the session's connection, no network and back, a server that stops reading and
// reads again, opens of the same account, and a close at the end. Between steps the walk
// waits, within a short bound, for an event chosen at random (a callback's kind, a change of
// the session's state). After every step it checks what the application is promised:
//   1. a log-in asked gets at most one result (kind 7), and one unless a log-out, close or
//      open that ended the session came first;
//   2. from a log-out's return to the next log-in asked, no session is made;
//   3. an established session the server ends is reconnected or its loss told (17, 18, 7, 246);
//   4. each message accepted with 0 is delivered once or reported once (kind 80), at the end;
//   5. the close returns within its bound, and no callback of an ended session begins after
//      the call that ended it returned.
// The seed comes from QV_WALK_SEED (else a fixed one), the steps from QV_WALK_STEPS; both are
// printed, and a failure prints them with every step and callback. Longer walks with new seeds:
// scripts/walk (docs/WALK.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/net/SessionState.h"
#include "journo/journo.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace session_walk_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kDefaultSeed = 20250601;
// The test command's walk: a few dozen seconds per transport on a busy machine.
constexpr int kDefaultSteps = 18;
// A loss of an established session is told within this (kind 17 comes at once, 18 within the
// countdown's start); a busy machine takes seconds over either.
constexpr auto kLossBound = std::chrono::seconds(20);
// Once nothing disturbs it, a log-in asked is answered within the countdown and one attempt's
// bounds (connect 5 s, TLS 5 s, the authentication's answer 30 s).
constexpr auto kSettleBound = std::chrono::seconds(60);
// The close's total (5 s), its reports' grace, and room for a loaded machine: a contract's
// bound, not a speed goal.
constexpr auto kCloseBound = milliseconds(8000);
// The server's record of what reached it is taken within this once the close has returned.
constexpr auto kDeliveryBound = std::chrono::seconds(5);

enum class Step { kLogIn, kLogOut, kSend, kServerReset, kServerEnds, kNoNetwork, kStall, kOpenSame, kClose };

const char* StepName(Step step) {
  switch (step) {
    case Step::kLogIn: return "login";
    case Step::kLogOut: return "logout";
    case Step::kSend: return "send";
    case Step::kServerReset: return "server_reset";
    case Step::kServerEnds: return "server_ends";
    case Step::kNoNetwork: return "no_network";
    case Step::kStall: return "stall";
    case Step::kOpenSame: return "open_same";
    case Step::kClose: return "close";
  }
  return "?";
}

// The walk's steps with their weights; the close comes only at the end.
const std::vector<std::pair<Step, int>>& Weights() {
  static const std::vector<std::pair<Step, int>> weights = {
      {Step::kLogIn, 4},     {Step::kLogOut, 2},   {Step::kSend, 5},  {Step::kServerReset, 2},
      {Step::kServerEnds, 2}, {Step::kNoNetwork, 1}, {Step::kStall, 1}, {Step::kOpenSame, 1},
  };
  return weights;
}

uint64_t SeedFromEnvironment() {
  const char* text = std::getenv("QV_WALK_SEED");
  return text && *text ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
}
int StepsFromEnvironment() {
  const char* text = std::getenv("QV_WALK_STEPS");
  return text && *text ? std::max(1, std::atoi(text)) : kDefaultSteps;
}

// One line of the walk's record. Every line takes its number from one counter as it happens
// (a callback as it begins, a call as it starts and as it returns), so that the record's
// order is the order the engine and the test saw.
struct Line {
  enum Type { kBegin, kEnd, kCallback, kState } type = kBegin;
  uint64_t seq = 0;
  int64_t ms = 0;
  Step step = Step::kSend;
  int index = 0;         // the step's number
  int32_t value = 0;     // a call's result, a callback's code
  int32_t kind = 0;      // a callback's kind
  int session = 0;       // the context a callback came with, the open's own
  SessionState state = SessionState::kIdle;
  bool established = false;  // a server's end of the established session's connection
  bool replaced = false;     // an open that ended the session
  std::string text;
};

struct WalkParam {
  const char* name;
  int32_t connectType;
};
void PrintTo(const WalkParam& param, std::ostream* out) { *out << param.name; }

class SessionWalk;

// The context of each session the walk opens: its callbacks name it.
struct WalkContext {
  SessionWalk* walk;
  int session;
};

// The session a callback on this thread is for, while the walk's trampoline forwards it.
thread_local int t_session = 0;

class SessionWalk : public testing::LoggedInSession, public ::testing::WithParamInterface<WalkParam> {
 protected:
  int32_t ConnectType() const override { return GetParam().connectType; }
  // Countdowns of a second, and a binding server that stops answering given up within 2 s.
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=1\n[TEST]\nstall_seconds=2\n"; }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override { options.httpHoldWhenStalled = true; }

  void SetUp() override {
    // What the server's system acknowledged: a message lost with a connection is excused only
    // when its bytes had arrived there.
    journo::TakeKept("acknowledged");
    journo::KeepCategory("acknowledged");
    // The set-up's own log-in is the record's first ask.
    Line asked;
    asked.type = Line::kEnd;
    asked.step = Step::kLogIn;
    asked.index = -1;
    asked.text = "the set-up's";
    Record(std::move(asked));
    LoggedInSession::SetUp();
  }

  void TearDown() override {
    NWOA_SetInternetReachability(1);
    for (const auto& session : dropping_) session->DropIncoming(false);
    LoggedInSession::TearDown();
    journo::TakeKept("acknowledged");
  }

  void OnApplicationCallback(int32_t kind, int32_t code, void* /*input*/, void* result) override {
    Line line;
    line.type = Line::kCallback;
    line.kind = kind;
    line.value = code;
    line.session = t_session;
    if (kind == NW_MSG_MESSAGE_FAILED && result)
      line.text = testing::Utf8(static_cast<const NWOS_FailedMessages*>(result)->failedMsgIDs);
    Record(std::move(line));
  }

  static void OnWalkCallback(int32_t kind, int32_t code, void* input, void* result, void* extra, void* self) {
    auto* context = static_cast<WalkContext*>(self);
    const int before = t_session;
    t_session = context->session;
    LoggedInSession::OnCallback(kind, code, input, result, extra, context->walk);
    t_session = before;
  }

  uint64_t Record(Line line) {
    std::lock_guard<std::mutex> lock(recordLock_);
    line.seq = record_.size();
    line.ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
    record_.push_back(std::move(line));
    return record_.back().seq;
  }
  std::vector<Line> Snapshot() {
    std::lock_guard<std::mutex> lock(recordLock_);
    return record_;
  }

  // The current session's state, recorded when it changed since last looked at.
  void SampleState() {
    CEIMNetworkProc* proc = Proc();
    if (!proc) return;
    const SessionState state = proc->State();
    if (proc == sampledProc_ && state == sampledState_) return;
    sampledProc_ = proc;
    sampledState_ = state;
    Line line;
    line.type = Line::kState;
    line.state = state;
    Record(std::move(line));
  }

  // Waits up to `bound` for `condition`, looking at the session's state meanwhile.
  bool Await(const std::function<bool()>& condition, Clock::duration bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
      SampleState();
      if (condition()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  size_t CallbacksOfKind(int32_t kind) {
    std::lock_guard<std::mutex> lock(recordLock_);
    return static_cast<size_t>(std::count_if(record_.begin(), record_.end(), [kind](const Line& line) {
      return line.type == Line::kCallback && line.kind == kind;
    }));
  }
  static SessionState StateNow() {
    CEIMNetworkProc* proc = Proc();
    return proc ? proc->State() : SessionState::kReleased;
  }

  // The event the walk waits for after a step, and how long at most: it may not come.
  std::string WaitForAnEvent(std::mt19937& random) {
    const auto bound = milliseconds(100 + random() % 2400);
    static const int32_t kKinds[] = {NWM_LOGIN_RESULT, NWM_OFFLINEBRIEF, NWM_OFFLINE, NW_MSG_MESSAGE_FAILED,
                                     SOCKNET_CLOSE};
    switch (random() % 4) {
      case 0: {
        const int32_t kind = kKinds[random() % std::size(kKinds)];
        const size_t before = CallbacksOfKind(kind);
        const bool came = Await([&] { return CallbacksOfKind(kind) > before; }, bound);
        return "kind " + std::to_string(kind) + (came ? "" : " (not within its bound)");
      }
      case 1: {
        const SessionState before = StateNow();
        const bool came = Await([&] { return StateNow() != before; }, bound);
        return std::string("a change from ") + SessionStateName(before) + (came ? "" : " (not within its bound)");
      }
      case 2: {
        const bool came = Await([] { return StateNow() == SessionState::kEstablished; }, bound);
        return std::string("established") + (came ? "" : " (not within its bound)");
      }
      default: {
        const bool came = Await([] { return StateNow() == SessionState::kIdle; }, bound);
        return std::string("idle") + (came ? "" : " (not within its bound)");
      }
    }
  }

  // The server's newest session still open: the one the engine's connection is, if any.
  std::shared_ptr<testkit::xmpp::XmppSession> NewestOpenSession() {
    for (size_t index = Server().SessionCount(); index-- > 0;)
      if (auto session = Server().Session(index, milliseconds(0)); session && session->IsOpen()) return session;
    return nullptr;
  }

  // Takes one step: records its start, makes it, records its return.
  void Take(Step step, int index) {
    Line begin;
    begin.type = Line::kBegin;
    begin.step = step;
    begin.index = index;
    Line end = begin;
    end.type = Line::kEnd;
    std::shared_ptr<testkit::xmpp::XmppSession> target;
    if (step == Step::kServerReset || step == Step::kServerEnds || step == Step::kStall) {
      target = NewestOpenSession();
      begin.established = target && StateNow() == SessionState::kEstablished && !target->Jid().empty();
      begin.text = target ? "session " + std::to_string(target->Id()) : "no session open";
    }
    begin.state = StateNow();
    const bool wasEstablished = begin.established;
    Record(std::move(begin));
    const auto startedAt = Clock::now();
    switch (step) {
      case Step::kLogIn:
        end.value = NWOA_StartLogin(0);
        break;
      case Step::kLogOut:
        end.value = NWOA_LogOut(0);
        break;
      case Step::kSend: {
        const std::string id = "walk-" + std::string(GetParam().name) + "-" + std::to_string(seed_) + "-" +
                               std::to_string(index);
        end.value = SendChat(u"bob@corp", u"a step of the walk", qv::Utf8ToUtf16(id).c_str());
        end.text = id;
        if (end.value == NWOA_RESULT_OK) accepted_.push_back(id);
        break;
      }
      case Step::kServerReset:
        if (target) {
          target->Reset();
          endedByWalk_.insert(target->Id());
        }
        break;
      case Step::kServerEnds:
        if (target) {
          target->EndStream();
          target->Close();
          endedByWalk_.insert(target->Id());
        }
        break;
      case Step::kNoNetwork:
        // The engine ends the connection at once: what it wrote just before may have reached
        // the server without the acknowledgement coming back in time.
        if (const auto open = NewestOpenSession()) endedByWalk_.insert(open->Id());
        NWOA_SetInternetReachability(0);
        networkOff_ = true;
        break;
      case Step::kStall:
        // A stream's link that loses everything and comes back a step later, its bytes never
        // acknowledged meanwhile; a binding server that stops answering, which the engine gives
        // up within its stall bound.
        if (target && ConnectType() != CONNECT_HTTPS && target->DropIncoming(true)) {
          dropping_.push_back(target);
        } else if (target) {
          target->Stall();
        }
        break;
      case Step::kOpenSame: {
        CEIMNetworkProc* before = Proc();
        contexts_.push_back(std::make_unique<WalkContext>(WalkContext{this, static_cast<int>(contexts_.size()) + 1}));
        const NWOS_StartLoginInfo info = AliceInfo();
        end.session = contexts_.back()->session;
        end.value = NWOA_OpenAPI(&info, &SessionWalk::OnWalkCallback, contexts_.back().get());
        // The new object is made while the one it replaces still exists: a new address.
        end.replaced = Proc() != before;
        break;
      }
      case Step::kClose:
        end.value = NWOA_CloseAPI();
        break;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - startedAt);
    end.state = StateNow();
    end.established = wasEstablished;
    if (step == Step::kClose) {
      closeTook_ = took;
      end.text = std::to_string(took.count()) + " ms";
    }
    Record(std::move(end));
    steps_.push_back(std::string(StepName(step)) + (end.text.empty() ? "" : " " + end.text));
  }

  // What a step after a no-network or a stall puts back first.
  void PutBack(int index) {
    const auto note = [&](Step step, std::string text) {
      Line line;
      line.index = index;
      line.step = step;
      line.text = std::move(text);
      line.state = StateNow();
      Record(std::move(line));
    };
    if (networkOff_) {
      NWOA_SetInternetReachability(1);
      networkOff_ = false;
      note(Step::kNoNetwork, "network back");
    }
    for (const auto& session : dropping_) {
      session->DropIncoming(false);
      note(Step::kStall, "session " + std::to_string(session->Id()) + " reads again");
    }
    dropping_.clear();
  }

  // A log-out that returned in one of these states was the log-out of a session that stood.
  static bool Standing(SessionState state) {
    return state == SessionState::kLoggingOut || state == SessionState::kLogoutEnding ||
           state == SessionState::kLogoutEndingThenLogIn;
  }

  // The first promise the record breaks, or "". `settled`: nothing disturbs the session any
  // more and it has had its bound, so every log-in asked must have been answered.
  std::string Broken(bool settled) {
    const std::vector<Line> lines = Snapshot();
    const int64_t now = std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
    int credits = 0;           // results that asks and reconnections under way may still give
    const Line* asked = nullptr;  // the log-in asked still owed its result
    bool loggedOut = false;    // from a log-out's (or a replacing open's) return to a log-in asked
    const Line* loggedOutBy = nullptr;
    std::vector<const Line*> losses;  // the server's ends of an established session, untold
    int current = 0;                  // the context of the current session
    std::map<int, uint64_t> endedAt;  // contexts ended, and the seq of the call's return
    std::set<int> kept;               // contexts of opens that kept the session
    std::optional<uint64_t> closedAt;
    auto at = [](const Line& line) { return "line " + std::to_string(line.seq) + " (step " + std::to_string(line.index) + ")"; };
    for (const Line& line : lines) {
      switch (line.type) {
        case Line::kBegin:
          if (line.step == Step::kLogIn) loggedOut = false;
          if ((line.step == Step::kServerReset || line.step == Step::kServerEnds) && line.established)
            losses.push_back(&line);
          if (line.step == Step::kLogOut || line.step == Step::kClose) losses.clear();
          break;
        case Line::kEnd:
          if (line.step == Step::kLogIn && line.value == 0 && credits == 0 && line.state != SessionState::kEstablished) {
            credits = 1;
            asked = &line;
          }
          if (line.step == Step::kLogOut && line.value == 0 && Standing(line.state)) {
            // The log-out found the session standing: the session was made before it, and a
            // result whose delivery had begun may still come (the engine drops one that had
            // not); no other.
            credits = std::min(credits, 1);
            loggedOut = false;
          } else if ((line.step == Step::kLogOut && line.value == 0) || (line.step == Step::kOpenSame && line.replaced)) {
            credits = 0;
            asked = nullptr;
            loggedOut = true;
            loggedOutBy = &line;
          }
          if (line.step == Step::kOpenSame) {
            if (line.replaced) {
              losses.clear();
              endedAt[current] = line.seq;
              current = line.session;
            } else {
              kept.insert(line.session);
            }
          }
          if (line.step == Step::kClose) {
            credits = 0;
            asked = nullptr;
            endedAt[current] = line.seq;
            closedAt = line.seq;
          }
          break;
        case Line::kCallback: {
          if (closedAt)
            return "a callback (kind " + std::to_string(line.kind) + ") began at " + at(line) +
                   " after the close returned (line " + std::to_string(*closedAt) + ")";
          if (kept.count(line.session))
            return "a callback (kind " + std::to_string(line.kind) + ") with the context of an open that kept the "
                   "session, at " + at(line);
          if (const auto ended = endedAt.find(line.session); ended != endedAt.end())
            return "a callback (kind " + std::to_string(line.kind) + ") of session " + std::to_string(line.session) +
                   " began at " + at(line) + ", after the open that ended it returned (line " +
                   std::to_string(ended->second) + ")";
          if (line.kind == NWM_OFFLINEBRIEF || line.kind == NWM_OFFLINE_AUTO_CONNECT) ++credits;
          if (line.kind == NWM_LOGIN_RESULT) {
            if (loggedOut && line.value == 0)
              return "a session was made (kind 7, code 0) at " + at(line) + " after the log-out at " + at(*loggedOutBy) +
                     ", with no log-in asked since";
            if (credits == 0)
              return "a log-in result (code " + std::to_string(line.value) + ") at " + at(line) +
                     " that no log-in asked or reconnection under way was owed: a second result";
            --credits;
            asked = nullptr;
          }
          if (line.kind == NWM_OFFLINEBRIEF || line.kind == NWM_OFFLINE || line.kind == NWM_LOGIN_RESULT ||
              line.kind == SOCKNET_CLOSE)
            losses.clear();
          break;
        }
        case Line::kState:
          if (loggedOut && line.state == SessionState::kEstablished)
            return "the session became established at " + at(line) + " after the log-out at " + at(*loggedOutBy) +
                   ", with no log-in asked since";
          break;
      }
    }
    for (const Line* loss : losses)
      if (now - loss->ms > std::chrono::duration_cast<milliseconds>(kLossBound).count())
        return "the server ended the established session's connection at " + at(*loss) + " and within " +
               std::to_string(kLossBound.count()) + " s no reconnection (17, 18, 7) nor loss (246) was told";
    if (asked && (settled || now - asked->ms > std::chrono::duration_cast<milliseconds>(kSettleBound).count() * 2))
      return "the log-in asked at " + at(*asked) + " was never answered (kind 7)";
    if (settled && !losses.empty())
      return "the server ended the established session's connection at " + at(*losses.front()) +
             " and no reconnection nor loss was ever told";
    return {};
  }

  // The seed, the steps and the whole record, for a failure.
  std::string Describe(const std::string& broken) {
    std::ostringstream out;
    out << "seed " << seed_ << " (QV_WALK_SEED=" << seed_ << " QV_WALK_STEPS=" << stepCount_ << "): " << broken
        << "\nsteps:";
    for (size_t index = 0; index < steps_.size(); ++index) out << " " << index << ":" << steps_[index];
    out << "\nrecord:";
    for (const Line& line : Snapshot()) {
      out << "\n  " << line.seq << " +" << line.ms << "ms ";
      switch (line.type) {
        case Line::kBegin:
        case Line::kEnd:
          out << "step " << line.index << " " << StepName(line.step) << (line.type == Line::kBegin ? " begins" : " returns " + std::to_string(line.value))
              << " in " << SessionStateName(line.state) << (line.established ? " (established)" : "")
              << (line.replaced ? " (replaced the session)" : "") << (line.text.empty() ? "" : " " + line.text);
          if (line.type == Line::kEnd && line.step == Step::kOpenSame) out << " context " << line.session;
          break;
        case Line::kCallback:
          out << "callback kind " << line.kind << " code " << line.value << " context " << line.session
              << (line.text.empty() ? "" : " ids " + line.text);
          break;
        case Line::kState:
          out << "state " << SessionStateName(line.state);
          break;
      }
    }
    return out.str();
  }

  uint64_t seed_ = 0;
  int stepCount_ = 0;
  std::vector<std::string> steps_;
  std::vector<std::string> accepted_;
  std::set<uint64_t> endedByWalk_;
  std::vector<std::shared_ptr<testkit::xmpp::XmppSession>> dropping_;
  bool networkOff_ = false;
  milliseconds closeTook_{0};
  std::vector<std::unique_ptr<WalkContext>> contexts_;

 private:
  Clock::time_point started_ = Clock::now();
  std::mutex recordLock_;
  std::vector<Line> record_;
  CEIMNetworkProc* sampledProc_ = nullptr;
  SessionState sampledState_ = SessionState::kIdle;
};

TEST_P(SessionWalk, RandomCallsAndServerEventsKeepTheSessionsPromises) {
  seed_ = SeedFromEnvironment();
  stepCount_ = StepsFromEnvironment();
  std::cout << "walk seed " << seed_ << ", " << stepCount_ << " steps, " << GetParam().name
            << " (QV_WALK_SEED, QV_WALK_STEPS)" << std::endl;
  ::testing::Test::RecordProperty("walk_seed", std::to_string(seed_));
  std::seed_seq seeds{static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32)};
  std::mt19937 random(seeds);
  int total = 0;
  for (const auto& [step, weight] : Weights()) total += weight;

  for (int index = 0; index < stepCount_; ++index) {
    PutBack(index);
    int pick = static_cast<int>(random() % total);
    Step step = Weights().front().first;
    for (const auto& [each, weight] : Weights()) {
      if (pick < weight) {
        step = each;
        break;
      }
      pick -= weight;
    }
    Take(step, index);
    const std::string waited = WaitForAnEvent(random);
    steps_.back() += " [" + waited + "]";
    if (const std::string broken = Broken(false); !broken.empty()) FAIL() << Describe(broken);
  }

  // Nothing disturbs the session any more: what was asked is answered, what was lost told.
  PutBack(stepCount_);
  Await([this] { return Broken(true).empty(); }, kSettleBound);
  if (const std::string broken = Broken(true); !broken.empty()) FAIL() << Describe(broken);

  Take(Step::kClose, stepCount_);
  if (closeTook_ > kCloseBound)
    FAIL() << Describe("the close took " + std::to_string(closeTook_.count()) + " ms, beyond its bound of " +
                       std::to_string(kCloseBound.count()) + " ms");

  // Every message accepted is delivered once or reported once. Counted apart and printed, as
  // what the engine cannot know: over a stream, one never delivered nor reported whose bytes
  // the server's system acknowledged before its connection ended; over any, one delivered
  // again (or delivered and reported) after a copy reached a session the walk ended (the
  // server's reset or end, or the network's loss).
  const auto times = [this](const std::string& id) { return DeliveredTimes(id) + ReportedTimes(id); };
  Await([&] { return std::all_of(accepted_.begin(), accepted_.end(), [&](const std::string& id) { return times(id) > 0; }); },
        kDeliveryBound);
  std::set<std::string> acknowledged;
  for (const std::string& text : journo::TakeKept("acknowledged")) {
    constexpr std::string_view kHead = "message ";
    const size_t end = text.find(' ', kHead.size());
    if (text.rfind(kHead, 0) == 0 && end != std::string::npos)
      acknowledged.insert(text.substr(kHead.size(), end - kHead.size()));
  }
  const bool stream = ConnectType() != CONNECT_HTTPS;
  std::vector<std::string> unknowable;
  std::vector<std::string> resent;
  for (const std::string& id : accepted_) {
    size_t arrived = 0;
    size_t outside = 0;
    for (size_t index = 0; index < Server().SessionCount(); ++index) {
      const auto session = Server().Session(index, milliseconds(0));
      if (!session) continue;
      for (const testkit::xmpp::Stanza& stanza : session->Received()) {
        if (stanza.name != "message" || stanza.Attr("id") != id) continue;
        ++arrived;
        outside += endedByWalk_.count(session->Id()) == 0;
      }
    }
    const size_t failures = ReportedTimes(id);
    if (arrived + failures == 1) continue;
    if (arrived + failures == 0 && stream && acknowledged.count(id)) {
      unknowable.push_back(id);
      continue;
    }
    if (arrived + failures > 1 && arrived > outside && outside + failures <= 1) {
      resent.push_back(id);
      continue;
    }
    FAIL() << Describe("message " + id + " delivered " + std::to_string(arrived) + " times (" +
                       std::to_string(arrived - outside) + " in sessions the walk ended), reported " +
                       std::to_string(failures) + " times" +
                       (acknowledged.count(id) ? "; the server's system acknowledged it" : "; never acknowledged"));
  }
  if (const std::string broken = Broken(true); !broken.empty()) FAIL() << Describe(broken);
  const auto listed = [](const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += " " + id;
    return text;
  };
  std::cout << "walk: " << accepted_.size() << " messages accepted; " << unknowable.size()
            << " neither delivered nor reported, acknowledged by the server's system before their connection "
               "ended (the engine cannot know)" << listed(unknowable) << "; " << resent.size()
            << " delivered again after a copy reached a session the walk ended" << listed(resent) << std::endl;
  std::cout << "walk: passed, seed " << seed_ << ", " << stepCount_ << " steps, " << GetParam().name << ", close "
            << closeTook_.count() << " ms" << std::endl;
}

// Each transport is a test of its own, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(SessionWalk, SessionWalk,
                         ::testing::Values(WalkParam{"Tcp", CONNECT_TCP}, WalkParam{"WebSocket", CONNECT_WS},
                                           WalkParam{"HttpBinding", CONNECT_HTTPS}),
                         [](const ::testing::TestParamInfo<WalkParam>& info) { return info.param.name; });

}  // namespace
}  // namespace session_walk_test
}  // namespace wirelane
