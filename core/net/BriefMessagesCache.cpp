// The offline message cache of the network object.
#include "core/dispatch/AppCall.h"
#include "core/net/BriefMessagesCache.h"

#include <atomic>
#include <iterator>
#include <memory>

#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/SendQueue.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "records/runtime/LocalRecord.h"
#include "records/runtime/RecordInfo.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

std::atomic<CBriefMessagesCache::RoomSender> g_roomSender{nullptr};
std::atomic<CBriefMessagesCache::GroupSender> g_groupSender{nullptr};

// Reports that the session they belong to could no longer make with its own context: made
// with the application's next session's. Never destroyed: a thread may carry one over while
// the process ends.
struct CarriedReport {
  std::vector<std::u16string> ids;
  int32_t code;
};
struct CarriedReports {
  std::mutex lock;
  std::vector<CarriedReport> reports;
  std::atomic<size_t> count{0};
};
CarriedReports& TheCarriedReports() {
  static CarriedReports* const carried = new CarriedReports;
  return *carried;
}

// What a kept message costs the limit: its texts, and for a room or group message its
// record; the descriptions of attachments are small beside a body and are not counted.
size_t RawCost(const std::string& id, const std::string& text, const std::optional<std::u16string>& tag) {
  return sizeof(std::string) * 2 + id.size() + text.size() + (tag ? tag->size() * sizeof(char16_t) : 0);
}

template <class Record> size_t RecordCost(const Record& message) {
  return sizeof(Record) + (message.body ? (qv::WideLength(message.body) + 1) * sizeof(char16_t) : 0);
}

}  // namespace

void CBriefMessagesCache::RegisterSenders(RoomSender room, GroupSender group) {
  g_roomSender = room;
  g_groupSender = group;
}

CBriefMessagesCache::~CBriefMessagesCache() { Free(contents_); }

CBriefMessagesCache::KeepResult CBriefMessagesCache::Admit(const CEIMNetworkProc& owner, size_t cost,
                                                            bool* logFull) {
  if (!owner.IsOffline()) return KeepResult::kNotOffline;
  if (contents_.bytes + cost > limit_) {
    *logFull = !full_;
    full_ = true;
    return KeepResult::kFull;
  }
  contents_.bytes += cost;
  return KeepResult::kKept;
}

void CBriefMessagesCache::LogFull(size_t kept, size_t limit) {
  WL_LOG("client_debug", "offline message cache full: %zu bytes kept, limit %zu", kept, limit);
}

CBriefMessagesCache::KeepResult CBriefMessagesCache::KeepRaw(const CEIMNetworkProc& owner,
                                                             const std::string& messageId,
                                                             const std::string& stanza) {
  bool logFull = false;
  KeepResult result;
  size_t kept = 0;
  size_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = Admit(owner, RawCost(messageId, stanza, std::nullopt), &logFull);
    if (result == KeepResult::kKept) contents_.raw.push_back({messageId, stanza, ELEMENT_SUC_CHAT, std::nullopt});
    kept = contents_.bytes;
    limit = limit_;
  }
  if (logFull) LogFull(kept, limit);
  return result;
}

template <class Record>
CBriefMessagesCache::KeepResult CBriefMessagesCache::KeepRecord(const CEIMNetworkProc& owner, const Record* message,
                                                                std::vector<Record*> Contents::*list) {
  if (!message) return KeepResult::kNotOffline;
  // Copied before the lock is taken; a copy that is not kept goes again.
  Record* copy = records::RecordOps<Record>::Dup(message);
  if (!copy) return KeepResult::kNotOffline;
  bool logFull = false;
  KeepResult result;
  size_t kept = 0;
  size_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = Admit(owner, RecordCost(*copy), &logFull);
    if (result == KeepResult::kKept) (contents_.*list).push_back(copy);
    kept = contents_.bytes;
    limit = limit_;
  }
  if (result != KeepResult::kKept) records::RecordOps<Record>::Free(copy);
  if (logFull) LogFull(kept, limit);
  return result;
}

CBriefMessagesCache::KeepResult CBriefMessagesCache::KeepRoomMessage(const CEIMNetworkProc& owner,
                                                                     const NWOS_MUC_MsgSendInfo* message) {
  return KeepRecord(owner, message, &Contents::rooms);
}

CBriefMessagesCache::KeepResult CBriefMessagesCache::KeepGroupMessage(const CEIMNetworkProc& owner,
                                                                      const NWOS_GS_MsgSendInfo* message) {
  return KeepRecord(owner, message, &Contents::groups);
}

size_t CBriefMessagesCache::KeepUnsent(CQueue& queue) {
  std::vector<RawStanza> unsent;
  size_t cost = 0;
  for (CElement* element : queue.TakeAll()) {
    std::string id;
    if (UnsentMessageId(*element, &id)) {
      std::optional<std::u16string> tag;
      if (element->tag()) tag = std::u16string(qv::WideView(element->tag()));
      std::string text(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length()));
      cost += RawCost(id, text, tag);
      unsent.push_back({std::move(id), std::move(text), element->kind(), std::move(tag), element->FailedSends()});
    }
    element->Release();
  }
  if (unsent.empty()) return 0;
  const size_t count = unsent.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_.bytes += cost;
    // They were sent before anything kept while offline.
    unsent.insert(unsent.end(), std::make_move_iterator(contents_.raw.begin()),
                  std::make_move_iterator(contents_.raw.end()));
    contents_.raw = std::move(unsent);
  }
  WL_LOG("client_debug", "unsent messages kept for the next log-in: %zu", count);
  return count;
}

size_t CBriefMessagesCache::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_.raw.size() + contents_.rooms.size() + contents_.groups.size();
}

size_t CBriefMessagesCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_.bytes;
}

void CBriefMessagesCache::SetLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = bytes > 0 ? bytes : kDefaultOfflineCacheLimit;
}

CBriefMessagesCache::Contents CBriefMessagesCache::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  Contents taken;
  std::swap(taken, contents_);
  full_ = false;
  return taken;
}

void CBriefMessagesCache::Free(Contents& contents) {
  for (NWOS_MUC_MsgSendInfo* room : contents.rooms) NWOS_MUC_MsgSendInfo_Free(room);
  for (NWOS_GS_MsgSendInfo* group : contents.groups) NWOS_GS_MsgSendInfo_Free(group);
  contents = Contents{};
}

void CBriefMessagesCache::Replay(CEIMNetworkProc& owner) {
  Contents taken = Take();
  std::vector<std::u16string> refused;
  int32_t code = 0;
  auto refuse = [&](std::u16string id, int32_t result) {
    refused.push_back(std::move(id));
    if (code == 0) code = result;
  };
  for (const RawStanza& raw : taken.raw) {
    // Accepted before: the queue's limit does not apply to them.
    if (owner.queue()->WriteKept(raw.tag ? raw.tag->c_str() : nullptr, raw.text.data(),
                                 static_cast<int32_t>(raw.text.size()), raw.kind, raw.failedSends) != QUEUE_WRITTEN)
      refuse(qv::Utf8ToUtf16(raw.id), -1);
  }
  const RoomSender room = g_roomSender;
  for (NWOS_MUC_MsgSendInfo* message : taken.rooms) {
    const int32_t result = room ? room(owner, message) : -1;
    if (result != 0) refuse(std::u16string(WideFieldView(message->szResp)), result);
  }
  const GroupSender group = g_groupSender;
  for (NWOS_GS_MsgSendInfo* message : taken.groups) {
    const int32_t result = group ? group(owner, message) : -1;
    if (result != 0) refuse(std::u16string(WideFieldView(message->szMsgId)), result);
  }
  if (!taken.raw.empty() || !taken.rooms.empty() || !taken.groups.empty())
    WL_LOG("client_debug", "offline messages sent again: %zu stanzas, %zu room, %zu group, %zu refused",
           taken.raw.size(), taken.rooms.size(), taken.groups.size(), refused.size());
  Free(taken);
  ReportTaken(owner, std::move(refused), code);
}

bool CBriefMessagesCache::EndedHere(const CEIMNetworkProc& owner) {
  // The session's context is the application's until the call that ends the session
  // returns: that call hands the report to a task (its caller may hold the lock the callback
  // takes), and so does a close for the session it is about to end.
  return NetEndsOnThisThread(&owner) || (NetInsideEndingCall() && owner.valid);
}

void CBriefMessagesCache::ReportFailed(CEIMNetworkProc& owner, int32_t code) {
  // The call that ends the session runs here (its task reports), or this is the session's
  // release (its context may be gone: the next session is told).
  if (EndedHere(owner) || owner.Releasing()) return ReportTaken(owner, TakeIds(), code);
  // Counted before the session is looked at, and until the report has been made: an ending
  // call either waits for this call or this thread sees the session ended. An ended one, and
  // one that a close is ending, keep the messages for their release, which reports them.
  const CSessionCall call(owner);
  if (!call.Allowed()) return;
  ReportTaken(owner, TakeIds(), code);
}

void CBriefMessagesCache::CarryAll(int32_t code) {
  std::vector<std::u16string> ids = TakeIds();
  if (!ids.empty()) CarryOver(std::move(ids), code);
}

void CBriefMessagesCache::ReportGivenUp(CEIMNetworkProc& owner, const std::u16string& id, int32_t code) {
  ReportTaken(owner, {id}, code);
}

void CBriefMessagesCache::ReportTaken(CEIMNetworkProc& owner, std::vector<std::u16string> ids, int32_t code) {
  if (ids.empty()) return;
  if (EndedHere(owner)) return Hand(CHandedContext::Of(owner), std::move(ids), code);
  if (!owner.Releasing()) {
    // Inside a caller's count this one is part of it.
    const CSessionCall call(owner);
    if (call.Allowed()) return ReportTo(call, ids, code);
  }
  // Taken out of the cache already: what its own session can no longer be told goes to the
  // next one, never nowhere.
  CarryOver(std::move(ids), code);
}

std::vector<std::u16string> CBriefMessagesCache::TakeIds() {
  Contents taken = Take();
  std::vector<std::u16string> ids;
  for (const RawStanza& raw : taken.raw) ids.push_back(qv::Utf8ToUtf16(raw.id));
  for (const NWOS_MUC_MsgSendInfo* message : taken.rooms) ids.emplace_back(WideFieldView(message->szResp));
  for (const NWOS_GS_MsgSendInfo* message : taken.groups) ids.emplace_back(WideFieldView(message->szMsgId));
  Free(taken);
  return ids;
}

void CBriefMessagesCache::Hand(const CHandedContext& context, std::vector<std::u16string> ids, int32_t code) {
  // The report uses nothing of a session object, which may be deleted before it has ended.
  auto shared = std::make_shared<const std::vector<std::u16string>>(std::move(ids));
  NetCallOnTask([context, shared, code](const CHandedCall& on) { ReportTo(context, on, *shared, code); },
                [shared, code] { CarryOver(*shared, code); });
}

void CBriefMessagesCache::CarryOver(std::vector<std::u16string> ids, int32_t code) {
  CarriedReports& carried = TheCarriedReports();
  {
    std::lock_guard<std::mutex> lock(carried.lock);
    carried.reports.push_back({std::move(ids), code});
    carried.count = carried.reports.size();
  }
  WL_LOG("client_debug", "failed messages kept for the application's next session");
}

size_t CBriefMessagesCache::CarriedCount() { return TheCarriedReports().count.load(); }

namespace {

std::vector<CarriedReport> TakeCarried() {
  CarriedReports& carried = TheCarriedReports();
  std::vector<CarriedReport> reports;
  if (carried.count.load() == 0) return reports;
  std::lock_guard<std::mutex> lock(carried.lock);
  reports.swap(carried.reports);
  carried.count = 0;
  return reports;
}

}  // namespace

void CBriefMessagesCache::ReportCarriedWith(const CHandedContext& to) {
  for (CarriedReport& report : TakeCarried()) {
    auto shared = std::make_shared<const CarriedReport>(std::move(report));
    // The ending call waits for it, and it uses nothing of the session: a task of no
    // session's, whose end the session's release never waits for.
    NetCallOnTask([to, shared](const CHandedCall& on) { ReportTo(to, on, shared->ids, shared->code); },
                  [shared] { CarryOver(shared->ids, shared->code); }, HandedContext::kEndedSession);
  }
}

void CBriefMessagesCache::ReportCarried(CEIMNetworkProc& to, bool ending) {
  std::vector<CarriedReport> reports = TakeCarried();
  if (reports.empty()) return;
  // An ending call waits for its tasks to begin, or takes back what did not: a task that began
  // is counted before any later ending call looks for the calls in progress, and the context
  // it carries stays the application's meanwhile. Only for a session the call ends does it
  // wait for the reports to end too. Elsewhere nothing waits, and the task looks at the
  // session once it is counted.
  const bool waited = NetInsideEndingCall();
  const HandedContext context = ending ? HandedContext::kEndedSession : HandedContext::kLiveSession;
  for (CarriedReport& report : reports) {
    auto shared = std::make_shared<const CarriedReport>(std::move(report));
    auto carry = [shared] { CarryOver(shared->ids, shared->code); };
    if (waited) {
      // The ending call waits for it, and it uses nothing of the session: a task of no
      // session's, whose end the session's release never waits for.
      NetCallOnTask(
          [handed = CHandedContext::Of(to), shared](const CHandedCall& on) {
            ReportTo(handed, on, shared->ids, shared->code);
          },
          carry, context);
      continue;
    }
    // A task of the session's own keeps it alive, and its release waits for that task: the
    // call names the session until the application's callback has returned, so that a
    // callback that waits for the ending calls' turn meanwhile counts in it.
    NetCallOnTask(
        &to.Tasks(),
        [proc = &to, shared] {
          const CSessionCall call(*proc);
          if (!call.Allowed()) return CarryOver(shared->ids, shared->code);
          ReportTo(call, shared->ids, shared->code);
        },
        carry, context);
  }
}

namespace {

// The ids of a NW_MSG_MESSAGE_FAILED record, each followed by ";".
void SetFailedIds(NWOS_FailedMessages* record, const std::vector<std::u16string>& ids) {
  std::u16string joined;
  for (const std::u16string& id : ids) joined += id + u';';
  record->failedMsgIDs = NWO_str_dup_w(joined.c_str());
}

}  // namespace

void CBriefMessagesCache::ReportTo(const CSessionCall& call, const std::vector<std::u16string>& ids, int32_t code) {
  records::LocalRecord<NWOS_FailedMessages> record;
  SetFailedIds(record.get(), ids);
  call.Report(NW_MSG_MESSAGE_FAILED, code, nullptr, record.get(), nullptr);
}

void CBriefMessagesCache::ReportTo(const CHandedContext& context, const CHandedCall& on,
                                   const std::vector<std::u16string>& ids, int32_t code) {
  records::LocalRecord<NWOS_FailedMessages> record;
  SetFailedIds(record.get(), ids);
  context.Report(on, NW_MSG_MESSAGE_FAILED, code, nullptr, record.get(), nullptr);
}

}  // namespace wirelane
