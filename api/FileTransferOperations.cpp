// The file-transfer operations: start, restart and stop uploads and downloads through the
// process object's transmitter, poll the server for files waiting for the user, tell a
// sender what became of a file, forward a file already on the server, the relay
// encryption switch, and the local file store, which is switched off.
#include <string>

#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "core/net/IqText.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTSettings.h"
#include "filetrans/FTTransmitter.h"
#include "filetrans/GroupFileRequests.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Each operation asks for the current object once and keeps that pointer for all its checks and
// calls, so they concern the same session even if another becomes current meanwhile.
CEIMNetworkProc* Current() { return CNetworkProcMgr::Instance()->Current(); }

// A missing process object gives a null transmitter, so callers need only one test to cover both
// cases.
CFTTransmitter* TransmitterOf(CEIMNetworkProc* proc) { return proc ? proc->transmitter : nullptr; }

// Converts into a zero-filled buffer of the given size and cuts the result at the first zero, so
// no padding gets into the stanza. The length search cannot run past the end, because c_str always
// ends in a zero even if the buffer was filled completely.
std::string Mb(const WCHAR* text, size_t bytes) {
  std::string out(bytes, '\0');
  PALA_WC2MB(text, out.data(), static_cast<INT>(bytes));
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Leaves the query element open: the caller appends its content and must close both query and iq.
// The address goes in as given, so text from a caller's record has to be escaped beforehand, as
// NWOA_FT_FileForward does.
std::string IqOpen(CEIMNetworkProc* proc, const char* type, const std::string& to, int32_t id) {
  return std::string("<iq type='") + type + "' from='" + NWO_MeFrom(proc) + "' to='" + to + "' id='" +
         NWO_StanzaIdOf(id) + "'><query xmlns='eicms:ft'>";
}

// Shared end of the two poll operations, which have already checked the permission, their argument
// and the connection. The body only says which files are wanted: a count of 5 yields <action
// type='poll'/><num>5</num>.
NWOA_RESULT Poll(CEIMNetworkProc* proc, const std::string& body) {
  // Stops the build if the catalogue no longer lists FT_POLLFILE as a CIqResult request without
  // input, which is how it is created on the next line.
  static_assert(RequestTakesInput<CIqResult, NoInput>(FT_POLLFILE), "the catalogue lists the poll");
  auto* request = new CIqResult(proc, FT_POLLFILE);
  // The id is read before the request is handed to the list, and the pointer is not used again
  // after that. The request is added before the stanza is written, so that an answer finds it
  // registered.
  const int32_t id = request->id;
  CRequestList::Add(request);
  const std::string text = IqOpen(proc, "get", "es", id) + "<action type='poll'/>" + body + "</query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return NWOA_RESULT_OK;
}

}  // namespace
}  // namespace wirelane

using namespace wirelane;

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_FT_SetEncrypt(int32_t flag) {
  return NWO_RunUntimed("NWOA_FT_SetEncrypt", [&] {
    // Only the low byte of the flag counts: 1 and -1 switch encryption on, while 0 and 256 switch
    // it off.
    FT_SetClientEncrypt((flag & 0xff) != 0);
    return NWOA_RESULT_OK;
  });
}

// The second argument is ignored. Once the session and its transmitter are there, the result is
// whatever NewSendTask returns.
WIRELANE_API NWOA_RESULT NWOA_FS_NewTask(const NWOS_FT_SendOneFile* record, int32_t) {
  return NWO_RunUntimed("NWOA_FS_NewTask", [&] {
    CEIMNetworkProc* proc = Current();
    CFTTransmitter* transmitter = TransmitterOf(proc);
    if (!NWO_CanSend(proc) || !transmitter) return NWOA_RESULT_NOT_CONNECTED;
    return transmitter->NewSendTask(record, proc);
  });
}

// A restart is a new send of the same record, so it has the same conditions and results as
// NWOA_FS_NewTask.
WIRELANE_API NWOA_RESULT NWOA_FS_RestartSendTask(const NWOS_FT_SendOneFile* record, int32_t unused) {
  return NWOA_FS_NewTask(record, unused);
}

WIRELANE_API NWOA_RESULT NWOA_FS_StopSendTask(const WCHAR* taskId) {
  return NWO_RunOperation("NWOA_FS_StopSendTask", [&] {
    CFTTransmitter* transmitter = TransmitterOf(Current());
    // Only the transmitter is needed here, not a connection that can send. NWOA_FT_StopTask is
    // stricter on this point.
    if (!transmitter) return NWOA_RESULT_FAILED;
    // The status is fixed at 106 for this call; NWOA_FR_StopRecvTask passes 155 to the same
    // StopTask. A caller that needs another status uses NWOA_FT_StopTask.
    transmitter->StopTask(taskId, 106);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FT_StopTask(const WCHAR* taskId, int32_t status) {
  return NWO_RunUntimed("NWOA_FT_StopTask", [&] {
    CEIMNetworkProc* proc = Current();
    CFTTransmitter* transmitter = TransmitterOf(proc);
    // A session that cannot send is reported as FAILED here, not as NOT_CONNECTED as in
    // NWOA_FS_NewTask.
    if (!NWO_CanSend(proc) || !transmitter) return NWOA_RESULT_FAILED;
    transmitter->StopTask(taskId, status);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FS_StopAllTask() {
  return NWO_RunOperation("NWOA_FS_StopAllTask", [&] { return NWOA_RESULT_OK; });
}

WIRELANE_API NWOA_RESULT NWOA_FS_GetTaskCount(int32_t* count) {
  return NWO_RunOperation("NWOA_FS_GetTaskCount", [&] {
    CFTTransmitter* transmitter = TransmitterOf(Current());
    if (count && transmitter) *count = transmitter->GetActiveRecvTaskCount();
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_GetTaskCount(int32_t* count) {
  return NWO_RunOperation("NWOA_FR_GetTaskCount", [&] {
    CFTTransmitter* transmitter = TransmitterOf(Current());
    // Without a transmitter the caller's variable is left untouched and the call still answers OK,
    // so the caller should set it to a starting value first.
    if (count && transmitter) *count = transmitter->GetActiveRecvTaskCount();
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_StopRecvTask(const WCHAR* taskId) {
  return NWO_RunOperation("NWOA_FR_StopRecvTask", [&] {
    CFTTransmitter* transmitter = TransmitterOf(Current());
    if (!transmitter) return NWOA_RESULT_FAILED;
    transmitter->StopTask(taskId, 155);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_PollFileByNum(int32_t count) {
  return NWO_RunOperation("NWOA_FR_PollFileByNum", [&] {
    // The order of the checks decides which code the caller sees: a ban on receiving comes first,
    // then the argument, then the connection. The other poll and NWOA_FR_NotifySender start in the
    // same order.
    if (!NWO_IsFileRecvAllowed()) return NWOA_RESULT_RECV_DISALLOWED;
    if (count <= 0) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = Current();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    return Poll(proc, "<num>" + std::to_string(count) + "</num>");
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_PollFileBySids(const WCHAR* sids) {
  return NWO_RunOperation("NWOA_FR_PollFileBySids", [&] {
    if (!NWO_IsFileRecvAllowed()) return NWOA_RESULT_RECV_DISALLOWED;
    if (!NWO_HasText(sids)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = Current();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const size_t length = std::char_traits<char16_t>::length(sids);
    // The ids go into one element as a single text; they are neither split nor counted here. The
    // buffer grows with the input: 10 characters get 24 bytes.
    return Poll(proc, "<ids>" + Mb(sids, 2 * length + 4) + "</ids>");
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_NewRecvTask(const NWOS_FT_NewRecvTask* record) {
  return NWO_RunOperation("NWOA_FR_NewRecvTask", [&] {
    CEIMNetworkProc* proc = Current();
    CFTTransmitter* transmitter = TransmitterOf(proc);
    // Without a connection or a transmitter nothing is started and the answer is still OK, so OK
    // from this call does not prove that a task exists. NWOA_RecvFileByImageId behaves the same
    // way.
    if (!NWO_CanSend(proc) || !transmitter) return NWOA_RESULT_OK;
    return transmitter->NewRecvTask(record, proc);
  });
}

WIRELANE_API NWOA_RESULT NWOA_RecvFileByImageId(const NWOS_RecvFileByImageId* record) {
  return NWO_RunOperation("NWOA_RecvFileByImageId", [&] {
    CEIMNetworkProc* proc = Current();
    CFTTransmitter* transmitter = TransmitterOf(proc);
    if (!NWO_CanSend(proc) || !transmitter) return NWOA_RESULT_OK;
    return transmitter->RecvFileByImageId(record, proc);
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_RemoveReceiveByTaskID(const WCHAR* taskId) {
  return NWO_RunOperation("NWOA_FR_RemoveReceiveByTaskID", [&] {
    CFTTransmitter* transmitter = TransmitterOf(Current());
    // An empty id and a missing transmitter give the same FAILED. No connection is asked for, as
    // the removal is a call on the local transmitter.
    if (!NWO_HasText(taskId) || !transmitter) return NWOA_RESULT_FAILED;
    transmitter->RemoveReceiveByTaskID(taskId);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_NotifySender(const WCHAR* taskId, const WCHAR* sid, const WCHAR* sender,
                                              int32_t status, int32_t flag) {
  return NWO_RunOperation("NWOA_FR_NotifySender", [&] {
    if (!NWO_IsFileRecvAllowed()) return NWOA_RESULT_RECV_DISALLOWED;
    if (!NWO_HasText(sid) || !NWO_HasText(sender)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = Current();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // Only the low bytes of status and flag are looked at, so 256 counts as 0, while -1 becomes
    // 255 and is refused. What remains is a status of 0 to 3 and a flag of 0 or 1.
    const int32_t statusByte = status & 0xff;
    const int32_t flagByte = flag & 0xff;
    if (statusByte > 3 || flagByte > 1) return NWOA_RESULT_BAD_ARGUMENT;
    // Statuses 1 and 3 both reach the sender as "cancel"; 0 is "success" and 2 is "error".
    const char* statusText = statusByte == 0 ? "success" : statusByte == 2 ? "error" : "cancel";
    const char* flagText = flagByte == 0 ? "normal" : "image";
    // Takes a fresh number for the stanza without adding a request to the list, so no input is
    // kept and no answer is awaited here.
    const int32_t id = NextRequestId();
    const std::string text = IqOpen(proc, "set", "es", id) + "<action type='notify'/><flag>" + flagText +
                             "</flag><sid>" + Mb(sid, 129) + "</sid><status type='" + statusText + "'/><sender>" +
                             Mb(sender, 1024) + "</sender></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    // The two cancel statuses are also reported to the application itself, provided it named the
    // task. Success and error only go to the sender.
    if (NWO_HasText(taskId) && (statusByte == 1 || statusByte == 3)) {
      records::LocalRecord<NWOS_FT_TransStatus> record;
      const std::u16string id16(qv::WideView(taskId));
      // Copies at most one character less than the field holds, which leaves room for the closing
      // zero written below; a longer id is cut.
      const size_t n = std::min<size_t>(id16.size(), std::size(record->szTaskId) - 1);
      id16.copy(record->szTaskId, n);
      record->szTaskId[n] = 0;
      record->nStatus = 156;
      // Through the counted gate: a close or an open on another thread may have ended the
      // session since the check above.
      NWO_DispatchCallback(nullptr, nullptr, nullptr, record.get(), proc, 135, 212);
    }
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FR_StopAllTask(int32_t sendStatus, int32_t recvStatus) {
  return NWO_RunOperation("NWOA_FR_StopAllTask", [&] {
    CEIMNetworkProc* proc = Current();
    CFTTransmitter* transmitter = TransmitterOf(proc);
    // Sends and receives are ended with their own statuses. If the session cannot send, no task is
    // stopped and the answer is still OK.
    if (NWO_CanSend(proc) && transmitter) transmitter->StopAllTask(sendStatus, recvStatus);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FT_FileForward(const NWOS_FileForwardInParam* record) {
  return NWO_RunOperation("NWOA_FT_FileForward", [&] {
    // The file's sid and the recipient are required. The description is optional and is dealt with
    // further down.
    if (!record || !record->szSid[0] || !record->szTo[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = Current();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // The request keeps a duplicate of the record, so the caller may change or release its own as
    // soon as the call returns.
    const int32_t id = NWO_AddRequest<CIqRecvFileForward>(
        proc, std::make_unique<CParam_NWOS_FileForwardInParam>(NWOS_FileForwardInParam_Dup(record)));
    const std::string sid = XmlEscaped(record->szSid);
    const std::string to = XmlEscaped(record->szTo);
    // A null or empty description becomes an empty text, and the desc element is written all the
    // same.
    const std::string desc = record->desc && *record->desc ? XmlEscaped(record->desc) : std::string();
    static const char* const kForms[] = {"man", "chat", "muc", "group"};
    // Selects the name by index, so 2 gives "muc". A value above 3 would lie outside the table and
    // is sent as "chat".
    const char* form = record->bForm <= 3 ? kForms[record->bForm] : "chat";
    std::string type, address;
    // For chat and muc the stanza goes to the server component "es", and the recipient is named
    // only in the to element. For a group the stanza is addressed to the group itself: "g12"
    // becomes "g12@gs".
    switch (record->bToType) {
      case 1: type = "chat"; address = "es"; break;
      case 2: type = "muc"; address = "es"; break;
      // The group's address is written whole, however long its id is.
      case 3: type = "group"; address = to + "@gs"; break;
      default: break;
    }
    const std::string text = IqOpen(proc, "set", address, id) + "<action type='forward'/><sid>" + sid +
                             "</sid><form>" + form + "</form><desc>" + desc + "</desc><to type='" + type + "'>" +
                             to + "</to></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_SupportLFSType(uint32_t type) {
  return NWO_RunUntimed("NWOA_SupportLFSType", [&] {
    // The return value is a yes or no, not a result code. Types 1 to 3 give 1, while 0 and 4 give
    // 0 without a log line. Anything higher also gives 0 but is logged; the type is unsigned, so a
    // caller's -1 lands there and is printed as -1.
    if (type >= 1 && type <= 3) return 1;
    if (type == 0 || type == 4) return 0;
    WL_LOG("client_debug", "Unsupport file type (0 - 4) : %d", static_cast<int>(type));
    return 0;
  });
}

WIRELANE_API NWOA_RESULT NWOA_AddToLFS(const char*, const char*) {
  return NWO_RunOperation("NWOA_AddToLFS", [&] { return NWOA_RESULT_FAILED; });
}

// This wide variant, together with NWOA_SupportLFSType, is handed to GS_SetLocalFileStore below
// while the library's static objects are set up. It refuses whatever it is offered, so its
// signature and its FAILED answer matter beyond outside callers.
WIRELANE_API NWOA_RESULT NWOA_AddToLFSW(const WCHAR*, const WCHAR*) {
  return NWO_RunOperation("NWOA_AddToLFSW", [&] { return NWOA_RESULT_FAILED; });
}

namespace {
// File transfer below offers each committed group upload to the store through these.
const bool g_localFileStoreRegistered =
    (wirelane::GS_SetLocalFileStore(&NWOA_SupportLFSType, &NWOA_AddToLFSW), true);
}  // namespace

// Answers 0, meaning no, for any path, null included, because the argument is never read.
WIRELANE_API NWOA_RESULT NWOA_IsFileFromLFS(const char*) {
  return NWO_RunOperation("NWOA_IsFileFromLFS", [&] { return 0; });
}

WIRELANE_API NWOA_RESULT NWOA_IsFileFromLFSW(const WCHAR*) {
  return NWO_RunOperation("NWOA_IsFileFromLFSW", [&] { return 0; });
}

WIRELANE_API NWOA_RESULT NWOA_AddSucceededToLFS(const char*, const char*) {
  return NWO_RunOperation("NWOA_AddSucceededToLFS", [&] { return NWOA_RESULT_OK; });
}

WIRELANE_API NWOA_RESULT NWOA_AddSucceededToLFSW(const WCHAR* first, const WCHAR* second) {
  return NWO_RunOperation("NWOA_AddSucceededToLFSW", [&] {
    // Only null pointers are refused, and empty texts pass. The narrow variant above reads neither
    // argument and answers OK in every case.
    return first && second ? NWOA_RESULT_OK : NWOA_RESULT_FAILED;
  });
}

WIRELANE_API NWOA_RESULT NWOA_AddFileSourceToLFSWithBody(const void*, const void*, const void*, const void*,
                                                         const void*) {
  return NWOA_RESULT_OK;
}

// The argument is ignored and no state changes, so the store stays off whatever is passed,
// although the answer is OK.
WIRELANE_API NWOA_RESULT NWOA_EnableLFS(int32_t) { return NWOA_RESULT_OK; }

}  // extern "C"
