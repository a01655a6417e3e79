// A deadline beside a blocking call, for every library of the process: a call whose own
// time-outs count only silence (WinInet's) would run for as long as its peer trickles, so a
// watch on a thread of its own cuts it (closes its handles) once its bound has passed.
//
//   qv::DeadlineWatch watch(std::chrono::seconds(30), [&] { client.CloseHandles(); });
//   status = client.Exchange();
//   if (watch.Expired()) ...  // the bound cut the exchange: what came is not the whole answer
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qv {

// `cut` runs on the watch's own thread, never under the watch's lock, at most once for each
// Arm: once the armed bound passes, or at once on Finish. The thread is the watch's own and
// its destructor joins it, so `cut` may use whatever outlives the watch.
class DeadlineWatch {
 public:
  // Disarmed: nothing is cut before the first Arm.
  explicit DeadlineWatch(std::function<void()> cut);
  // Armed at once, as by Arm(bound).
  DeadlineWatch(std::optional<std::chrono::milliseconds> bound, std::function<void()> cut);
  // Once it returns, `cut` has run or never will.
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // The call that starts now may take `bound` (none: it is cut only by Finish). Replaces a
  // deadline still armed and forgets an earlier expiry; a cut under way ends first.
  void Arm(std::optional<std::chrono::milliseconds> bound);
  // The armed call made progress: its deadline becomes `bound` from now. A watch that is
  // disarmed, or has cut, stays so.
  void Extend(std::chrono::milliseconds bound);
  // Once it returns, no cut runs until the next Arm; a cut under way ends first.
  void Disarm();
  // The armed call is no longer needed (its owner's work is done elsewhere): it is cut now,
  // on the watch's thread, without counting as expired. Nothing when disarmed.
  void Finish();
  // Whether the bound passed and cut the call since the last Arm.
  bool Expired();

 private:
  using Clock = std::chrono::steady_clock;

  void Watch();

  std::function<void()> m_cut;
  std::mutex m_lock;
  std::condition_variable m_changed;
  // Under m_lock.
  bool m_armed = false;
  std::optional<Clock::time_point> m_deadline;  // while armed; none: no bound
  bool m_finishing = false;                      // Finish asked while armed
  bool m_cutting = false;
  bool m_expired = false;
  bool m_ended = false;
  std::thread m_thread;  // last: it uses the members above
};

}  // namespace qv
