// The messages the application sends while its session is down and a log-in is under way
// or due: one-to-one stanzas ready for the wire, and copies of room and group messages;
// and the messages that were still on the send queue when the connection was lost.
// After the next successful log-in they go out again; after a failed log-in attempt, a
// log-out or a close their ids are reported with NW_MSG_MESSAGE_FAILED, so nothing sent is
// lost silently. While the server stays unreachable the cache takes at most its limit of
// bytes; past it a message is refused (kFull) and the sending operation says so.
//
//   if (proc->briefCache.KeepRoomMessage(*proc, msg) == KeepResult::kKept) return 0;  // offline
//   proc->briefCache.KeepUnsent(*proc->queue());  // the connection is gone
//   proc->briefCache.Replay(*proc);               // on the log-in thread, once established
//   proc->briefCache.ReportFailed(*proc, code);   // after an attempt that failed, or at the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch/AppCall.h"
#include "core/dispatch/NetworkProc.h"
#include "records/NWOS.h"

namespace wirelane {

class CEIMNetworkProc;
class CElement;
class CQueue;

// What the cache holds at most unless the network object sets another limit.
constexpr size_t kDefaultOfflineCacheLimit = 32u * 1024 * 1024;

class CBriefMessagesCache {
 public:
  enum class KeepResult {
    kNotOffline,  // the owner is not offline: the caller sends the message or refuses it
    kKept,
    kFull,  // offline, but the message would take the cache past its limit
  };

  // The operations that send a room or a group message again in the session that kept it,
  // named by the caller (never the application's current session, which may be another
  // account's by then); the operation layer registers them when the library loads.
  using RoomSender = int32_t (*)(CEIMNetworkProc& owner, const NWOS_MUC_MsgSendInfo*);
  using GroupSender = int32_t (*)(CEIMNetworkProc& owner, const NWOS_GS_MsgSendInfo*);
  static void RegisterSenders(RoomSender room, GroupSender group);

  CBriefMessagesCache() = default;
  ~CBriefMessagesCache();
  CBriefMessagesCache(const CBriefMessagesCache&) = delete;
  CBriefMessagesCache& operator=(const CBriefMessagesCache&) = delete;

  // Each keeps the message (a copy) only while `owner` is offline
  // (CEIMNetworkProc::IsOffline) and the cache has room for it, decided under the cache's
  // lock so that a replay or a report never misses a message kept at the same moment.
  KeepResult KeepRaw(const CEIMNetworkProc& owner, const std::string& messageId, const std::string& stanza);
  KeepResult KeepRoomMessage(const CEIMNetworkProc& owner, const NWOS_MUC_MsgSendInfo* message);
  KeepResult KeepGroupMessage(const CEIMNetworkProc& owner, const NWOS_GS_MsgSendInfo* message);
  // Empties the send queue of a connection that is gone: the application's messages on it
  // (one-to-one, room and group messages) are kept ahead of what is kept already, in their
  // order, to go out again as they stand, whatever the limit (they were accepted); the rest
  // (log-in steps, requests, notices) is dropped. The number of messages kept.
  size_t KeepUnsent(CQueue& queue);

  // Queues the kept stanzas as one-to-one messages (element kind 3), sends the kept room
  // and group messages through the registered operations in `owner` and empties the cache.
  // Messages that an operation refuses (among them all of them once `owner` has ended) are
  // reported as failed with its result, as ReportFailed reports:
  // with the owner's context while the session is still the application's, else carried over
  // to the application's next session.
  void Replay(CEIMNetworkProc& owner);
  // Reports every kept message with NW_MSG_MESSAGE_FAILED and the code, then empties the
  // cache; nothing when it is empty. With the owner's context while it is the application's:
  // on this thread, or from a task when the call that ends the owner's session runs here
  // (NetCallOnTask). Once the session has ended (its release), or when that task could not
  // begin before the ending call returned, the report is carried over to the application's
  // next session (ReportCarried). A session that a close is ending keeps them for its release.
  void ReportFailed(CEIMNetworkProc& owner, int32_t code);
  // Empties the cache into one carried report with the code (ReportCarriedWith makes it).
  void CarryAll(int32_t code);
  // Reports one message that a writer took off the queue for good without sending it (the
  // server refused it, or it was sent as often as it may be), as ReportFailed reports.
  static void ReportGivenUp(CEIMNetworkProc& owner, const std::u16string& id, int32_t code);
  // Makes the reports carried over, with the context of `to` (the current session), each from
  // a task of its own; one that finds `to` ended meanwhile is carried over again. `ending`:
  // the ending call on this thread ends `to`, and waits for those reports to end.
  static void ReportCarried(CEIMNetworkProc& to, bool ending = false);
  // The same inside an ending call, with the copied context of the session it ends: what that
  // call's own releases carried over once its first ReportCarried had run.
  static void ReportCarriedWith(const CHandedContext& to);
  // How many reports wait for a session to be made with.
  static size_t CarriedCount();
  size_t Count() const;
  // What the kept messages take, as the limit counts it, and the limit (0 keeps the default).
  size_t Bytes() const;
  void SetLimit(size_t bytes);

 private:
  // A stanza ready for the wire, queued again with its element kind and tag.
  struct RawStanza {
    std::string id;
    std::string text;
    int32_t kind;
    std::optional<std::u16string> tag;
    int32_t failedSends = 0;
  };
  struct Contents {
    std::vector<RawStanza> raw;
    std::vector<NWOS_MUC_MsgSendInfo*> rooms;
    std::vector<NWOS_GS_MsgSendInfo*> groups;
    size_t bytes = 0;
  };
  // Under mutex_: whether the owner is offline and `cost` more bytes fit; the first refusal
  // of a fill is logged by the caller once the lock is left (*logFull).
  KeepResult Admit(const CEIMNetworkProc& owner, size_t cost, bool* logFull);
  template <class Record>
  KeepResult KeepRecord(const CEIMNetworkProc& owner, const Record* message, std::vector<Record*> Contents::*list);
  static void LogFull(size_t kept, size_t limit);
  Contents Take();
  static void Free(Contents& contents);
  // Whether the call that ends the owner's session runs on this thread, while its context is
  // still the application's.
  static bool EndedHere(const CEIMNetworkProc& owner);
  // Reports ids already taken out of the cache: handed to a task by the call that ends the
  // session, made here under one count with the session checked valid, or else carried over
  // to the application's next session.
  static void ReportTaken(CEIMNetworkProc& owner, std::vector<std::u16string> ids, int32_t code);
  // One NW_MSG_MESSAGE_FAILED with the ids, each followed by ";": inside a call that names the
  // session, or on the task its ending call handed the report to.
  static void ReportTo(const CSessionCall& call, const std::vector<std::u16string>& ids, int32_t code);
  static void ReportTo(const CHandedContext& context, const CHandedCall& on, const std::vector<std::u16string>& ids,
                       int32_t code);
  // Empties the cache; the ids of what it held, in order.
  std::vector<std::u16string> TakeIds();
  static void Hand(const CHandedContext& context, std::vector<std::u16string> ids, int32_t code);
  static void CarryOver(std::vector<std::u16string> ids, int32_t code);

  mutable std::mutex mutex_;
  Contents contents_;
  size_t limit_ = kDefaultOfflineCacheLimit;
  bool full_ = false;
};

}  // namespace wirelane
