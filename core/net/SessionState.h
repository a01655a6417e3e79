// The named states of a session's life and the one table of what each call and event does in
// each (core/net/SessionStates.def). The network object keeps its state as one value, changed
// with the members it answers for, under startLock (CEIMNetworkProc::Decide).
//
//   const SessionCell cell = SessionAnswerOf(SessionState::kWaiting, SessionInput::kLogIn);
//   // cell.answer == SessionAnswer::kHurry, cell.next == SessionState::kLost
//   SessionStateName(SessionState::kWaiting);  // "waiting", as the tests' rows name it
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wirelane {

enum class SessionState : uint8_t {
#define SESSION_STATE(id, name, text) id,
#define SESSION_ANSWER(id, text)
#define SESSION_INPUT(id, name, text, ...)
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
  kSame,  // in a cell: the state stays
};

enum class SessionAnswer : uint8_t {
#define SESSION_STATE(id, name, text)
#define SESSION_ANSWER(id, text) id,
#define SESSION_INPUT(id, name, text, ...)
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
};

enum class SessionInput : uint8_t {
#define SESSION_STATE(id, name, text)
#define SESSION_ANSWER(id, text)
#define SESSION_INPUT(id, name, text, ...) id,
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
};

constexpr size_t kSessionStateCount = static_cast<size_t>(SessionState::kSame);
constexpr size_t kSessionInputCount = 0
#define SESSION_STATE(id, name, text)
#define SESSION_ANSWER(id, text)
#define SESSION_INPUT(id, name, text, ...) +1
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
    ;

struct SessionCell {
  SessionAnswer answer;
  SessionState next;
};

// One input's answers, one per state in the states' order: a row with a state too few or too
// many does not compile.
struct SessionRow {
  template <class... Cells>
    requires(sizeof...(Cells) == kSessionStateCount)
  constexpr SessionRow(Cells... cells) : cells{cells...} {}
  std::array<SessionCell, kSessionStateCount> cells;
};

inline constexpr SessionRow kSessionTable[] = {
#define SESSION_STATE(id, name, text)
#define SESSION_ANSWER(id, text)
#define C(answer, next) SessionCell{SessionAnswer::answer, SessionState::next}
#define SESSION_INPUT(id, name, text, ...) SessionRow(__VA_ARGS__),
#include "core/net/SessionStates.def"
#undef SESSION_STATE
#undef SESSION_ANSWER
#undef SESSION_INPUT
#undef C
};
static_assert(std::size(kSessionTable) == kSessionInputCount);

// The answer of a state to an input, and the state that follows (kSame: the same).
constexpr SessionCell SessionAnswerOf(SessionState state, SessionInput input) {
  return kSessionTable[static_cast<size_t>(input)].cells[static_cast<size_t>(state)];
}

// The names the tests' rows and the docs use ("waiting", "login"); "?" out of range.
const char* SessionStateName(SessionState state);
const char* SessionInputName(SessionInput input);
const char* SessionAnswerName(SessionAnswer answer);

// The states in which messages sent are kept until the session stands (a log-in or a
// reconnection under way), and those in which they go onto the send queue.
constexpr bool SessionKeepsOffline(SessionState state) {
  return SessionAnswerOf(state, SessionInput::kSend).answer == SessionAnswer::kKeepOffline;
}
constexpr bool SessionSendsNow(SessionState state) {
  return SessionAnswerOf(state, SessionInput::kSend).answer == SessionAnswer::kQueue;
}

}  // namespace wirelane
