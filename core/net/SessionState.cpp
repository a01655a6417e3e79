// The session's decisions: every call and event asks Decide what to do in the present state,
// and the state changes there with the members it answers for, under startLock. Nothing is
// called from here but the start of the log-in thread, which startLock serialises.
#include "core/net/SessionState.h"

#include <mutex>
#include <thread>

#include "core/net/EIMNetworkProc.h"
#include "core/util/NetClock.h"

namespace wirelane {

const char* SessionStateName(SessionState state) {
  switch (state) {
#define SESSION_STATE(id, name, text) \
  case SessionState::id:              \
    return name;
#define SESSION_ANSWER(id, text)
#define SESSION_INPUT(id, name, text, ...)
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
    case SessionState::kSame:
      return "same";
  }
  return "?";
}

const char* SessionInputName(SessionInput input) {
  switch (input) {
#define SESSION_STATE(id, name, text)
#define SESSION_ANSWER(id, text)
#define SESSION_INPUT(id, name, text, ...) \
  case SessionInput::id:                   \
    return name;
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
  }
  return "?";
}

const char* SessionAnswerName(SessionAnswer answer) {
  switch (answer) {
#define SESSION_STATE(id, name, text)
#define SESSION_ANSWER(id, text) \
  case SessionAnswer::id:        \
    return #id;
#define SESSION_INPUT(id, name, text, ...)
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
  }
  return "?";
}

namespace {

// Answers that begin a log-in thread's attempt from here.
bool StartsAThread(SessionAnswer answer) {
  return answer == SessionAnswer::kStartAttempt || answer == SessionAnswer::kStartReconnection ||
         answer == SessionAnswer::kReconnectAtOnce ||
         answer == SessionAnswer::kReconnect;
}

}  // namespace

SessionAnswer CEIMNetworkProc::Decide(SessionInput input, uint32_t* countdown) {
  SessionAnswer answer;
  {
    std::lock_guard<std::mutex> lock(startLock);
    answer = DecideLocked(input, countdown);
  }
  // The waits that poll the phase, closing or the countdown see the change at once.
  NetNotifyWaits();
  return answer;
}

SessionAnswer CEIMNetworkProc::DecideLocked(SessionInput input, uint32_t* countdown) {
  const SessionState now = sessionState.load();
  SessionCell cell = SessionAnswerOf(now, input);
  const bool onLoginThread = loginThreadRunning && loginThread.get_id() == std::this_thread::get_id();
  // A session whose service the server stopped is not logged in again: its loss is told.
  if (now == SessionState::kEstablished && (input == SessionInput::kLoss || input == SessionInput::kNoNetwork) &&
      serviceStopped)
    cell = {SessionAnswer::kTellLoss, SessionState::kIdle};
  // Only the session's own countdown ends it: one that a log-in cut short decides nothing.
  if (now == SessionState::kWaiting &&
      (input == SessionInput::kReconnectionDue || input == SessionInput::kCountdownOver) &&
      (!countdown || *countdown != countdownRound))
    cell = {SessionAnswer::kNothing, SessionState::kSame};
  // The attempt's authentication wait may have run out meanwhile: the answer is then a late one.
  if (cell.answer == SessionAnswer::kEstablish) {
    int32_t expected = LOGIN_AUTHENTICATING;
    if (!loginPhase.compare_exchange_strong(expected, LOGIN_ESTABLISHED))
      cell = {SessionAnswer::kDrop, SessionState::kSame};
  }
  // An attempt that a log-in thread still ending would have to run beside it: that thread
  // makes it at its end, once.
  if (StartsAThread(cell.answer) && loginThreadRunning && !onLoginThread) {
    if (cell.answer == SessionAnswer::kReconnect || cell.answer == SessionAnswer::kReconnectAtOnce) {
      cell.answer = SessionAnswer::kNothing;  // its end leaves the lost session (kRunAgainAfterLoss)
    } else {
      cell = {SessionAnswer::kAskAfterEnd, SessionState::kAttemptEndingThenLogIn};
    }
  }
  // A countdown the thread still ending hands over at its end, not from here.
  if (cell.answer == SessionAnswer::kHandToCountdown && input != SessionInput::kAttemptEnded && loginThreadRunning)
    cell.answer = SessionAnswer::kNothing;
  // A log-out that ends no standing session stops what is under way, and nothing more starts
  // by itself.
  if (cell.answer == SessionAnswer::kStopAttempt || cell.answer == SessionAnswer::kReportKept) {
    closing = true;
    loginPhase = LOGIN_STOPPED;
  }
  if (cell.next != SessionState::kSame) Enter(cell.next, cell.answer);
  if (countdown && cell.answer == SessionAnswer::kCountDown) *countdown = countdownRound;
  switch (cell.answer) {
    case SessionAnswer::kStartAttempt:
    case SessionAnswer::kStartReconnection:
      StartLoginThreadLocked(false);
      break;
    case SessionAnswer::kReconnect:
    case SessionAnswer::kReconnectAtOnce:
      // On the log-in thread itself (its end found no thread for the countdown) it goes on.
      if (!onLoginThread) StartLoginThreadLocked(true);
      break;
    default:
      break;
  }
  return cell.answer;
}

void CEIMNetworkProc::Enter(SessionState next, SessionAnswer answer) {
  const SessionState before = sessionState.load();
  switch (next) {
    case SessionState::kLoggingIn:
    case SessionState::kReconnecting:
      if (before == SessionState::kLost) break;  // the reconnection's attempt begins
      // A new attempt from no session: closing, left by a log-out, ends, and the phase starts
      // again; a log-out's connection asked to end for it stands for no session any more.
      closing = false;
      authenticated = false;
      logoutSent = false;
      loginPhase = LOGIN_IDLE;
      // A log-in after a failed reconnection is one more reconnection: it waits when it fails.
      if (next == SessionState::kLoggingIn && (reloginMode == 1 || reloginMode == 2)) next = SessionState::kReconnecting;
      break;
    case SessionState::kEstablished:
      authenticated = true;
      reloginMode = 0;
      break;
    case SessionState::kLost:
      reloginMode = 1;
      break;
    case SessionState::kLostThenWait:
      if (answer != SessionAnswer::kReconnectAtOnce) reloginMode = 2;
      break;
    case SessionState::kWaiting:
      ++countdownRound;
      break;
    case SessionState::kAttemptEnding:
      // What follows a log-out is a first log-in, not a reconnection.
      if (answer == SessionAnswer::kStopAttempt) reloginMode = 0;
      break;
    case SessionState::kLoggingOut:
      logoutSent = true;
      break;
    case SessionState::kLogoutEnding:
      if (answer == SessionAnswer::kLogoutConnectionEnded) {
        authenticated = false;
        logoutSent = false;
      }
      break;
    case SessionState::kIdle:
      logoutSent = false;
      // A session lost with its service stopped: nothing stands any more.
      if (before == SessionState::kEstablished) authenticated = false;
      if (answer == SessionAnswer::kAnswerFailure) reloginMode = 0;
      break;
    case SessionState::kStopped:
      closing = true;
      connected = false;
      authenticated = false;
      loginPhase = LOGIN_STOPPED;
      break;
    default:
      break;
  }
  sessionState = next;
}

void CEIMNetworkProc::SetSessionStateForTest(SessionState state) {
  std::lock_guard<std::mutex> lock(startLock);
  sessionState = state;
}

}  // namespace wirelane
