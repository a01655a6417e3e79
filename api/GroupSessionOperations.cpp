/*
 * Turns the application's group calls into requests in the current session. Most exports go
 * through Thin, which finds the logged-in session and hands it with the caller's record to a GS_
 * builder; the list, create and search exports register their request and write the stanza here.
 * Group messages take a separate path, shared by the export and the offline cache's replay,
 * because they may be kept while the log-in is still running. File space uploads and downloads by
 * image id go to the session's transmitter. The shared state is the session object: its log-in
 * state, message cache and transmitter.
 */
#include "api/GroupSessionOperations.h"

#include <memory>
#include <string>

#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/net/TestSwitches.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTTransmitter.h"
#include "filetrans/GroupFileRequests.h"
#include "stanza/GroupSessionRequests.h"

using namespace wirelane;

namespace {

// Current() may give null, so NWO_CanSend has to refuse a null pointer: its answer is all that
// stands before the GetLoginInfo call. Both tests must hold, else the caller gets null.
CEIMNetworkProc* LoggedIn() {
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  return NWO_CanSend(proc) && proc->GetLoginInfo() ? proc : nullptr;
}

// The thin exports: -1 unless logged in, else what the builder answers.
template <class Build> NWOA_RESULT Thin(const char* operation, Build&& build) {
  // The builder runs only with a session, but the caller's record is not looked at here; a null
  // one is passed on, and judging it is left to the builder.
  return NWO_RunOperation(operation, [&]() -> NWOA_RESULT {
    CEIMNetworkProc* proc = LoggedIn();
    return proc ? build(proc) : NWOA_RESULT_FAILED;
  });
}

// A group message's send in `proc`, the session it belongs to: kept while that session's
// log-in is under way (sent again after it, or reported as failed), only a message that the
// builder would take; else -1 unless logged in, or what the builder answers.
NWOA_RESULT SendGroupMessage(CEIMNetworkProc* proc, const NWOS_GS_MsgSendInfo* message) {
  // With the test switch on, the call reports success before anything else is looked at: the
  // message is neither kept nor sent.
  if (NWO_TestMsgNoSendEnabled()) return NWOA_RESULT_OK;
  // The order matters: the message is tested before its fields, and the body pointer before its
  // first character. A message lacking its group id, message id or body is not offered to the
  // cache but goes on to the ordinary path below.
  if (proc && !proc->authenticated.load() && message && message->szGroupId[0] && message->szMsgId[0] &&
      message->body && message->body[0]) {
    const auto kept = proc->briefCache.KeepGroupMessage(*proc, message);
    // kNotOffline is the one answer that lets the send go on. Any other means the cache has
    // decided about the message, and sending it here too could deliver it twice.
    if (kept != CBriefMessagesCache::KeepResult::kNotOffline) return NWO_KeptResult(kept, NWOA_RESULT_FAILED);
  }
  // The session is tested afresh, since its log-in state may have changed after the test above.
  return NWO_CanSend(proc) && proc->GetLoginInfo() ? GS_SendMsg(proc, message) : NWOA_RESULT_FAILED;
}


// The file name is fixed and __LINE__ is that of this helper, so the search's log lines all carry
// the same place and differ only in their text.
void LogSearch(const char* text) {
  LOGA_logA("Wirelane", "NWO_Function.cpp", __LINE__, "NWOA_GS_Search", "nontrace", "client2es", 0, "%s", text);
}

}  // namespace

// Defines an export with a single argument that calls its builder through Thin; #Name makes the
// operation name in the frame the same as the export's. QV_THIN_EXPORT(NWOA_GS_GetRole,
// GS_GetRole, const WCHAR*) gives NWOA_GS_GetRole(const WCHAR* argument), which returns
// GS_GetRole(proc, argument).
#define QV_THIN_EXPORT(Name, Builder, Type)                                                     \
  WIRELANE_API NWOA_RESULT Name(Type argument) {                                                \
    return Thin(#Name, [&](CEIMNetworkProc* proc) { return Builder(proc, argument); });         \
  }

extern "C" {

// The compiler checks only that the builder accepts the type. Several rows share a type, such as
// the four with NWOS_GS_User, so a row that names the wrong builder would still compile.
QV_THIN_EXPORT(NWOA_GS_GetGroupInfo, GS_GetGroupInfo, const NWOS_GS_Input*)
QV_THIN_EXPORT(NWOA_GS_EditGroupInfo, GS_EditGroupInfo, const NWOS_GS_EditGroupInfo*)
QV_THIN_EXPORT(NWOA_GS_GetGroupMember, GS_GetGroupMember, const WCHAR*)
QV_THIN_EXPORT(NWOA_GS_GetGroupAdmin, GS_GetGroupAdmin, const WCHAR*)
QV_THIN_EXPORT(NWOA_GS_InviteMember, GS_InviteMember, const NWOS_GS_User*)
QV_THIN_EXPORT(NWOA_GS_RejectInvite, GS_RejectInvite, const NWOS_GS_SendRejectInvite*)
QV_THIN_EXPORT(NWOA_GS_AcceptInvite, GS_AcceptInvite, const NWOS_GS_Invite*)
QV_THIN_EXPORT(NWOA_GS_ExitGroup, GS_ExitGroup, const WCHAR*)
QV_THIN_EXPORT(NWOA_GS_RemoveMember, GS_RemoveMember, const NWOS_GS_User*)
QV_THIN_EXPORT(NWOA_GS_AddAdmin, GS_AddAdmin, const NWOS_GS_User*)
QV_THIN_EXPORT(NWOA_GS_RemoveAdmin, GS_RemoveAdmin, const NWOS_GS_User*)
QV_THIN_EXPORT(NWOA_GS_AssignGroup, GS_AssignGroup, const NWOS_GS_UserInfo*)
QV_THIN_EXPORT(NWOA_GS_DestroyGroup, GS_DestroyGroup, const NWOS_GS_DestroyGroup*)
QV_THIN_EXPORT(NWOA_GS_GetGroupMsg, GS_GetGroupMsg, const NWOS_GS_GetGroupMsg*)
QV_THIN_EXPORT(NWOA_GS_GetGroupMsgByStamp, GS_GetGroupMsgByStamp, const NWOS_GS_GetGroupMsgByStamp*)
QV_THIN_EXPORT(NWOA_GS_CheckGroupNewMsg, GS_CheckGroupNewMsg, const NWOS_GS_CheckNewMsg*)
QV_THIN_EXPORT(NWOA_GS_GetGroupFSFileList, GS_GetGroupFSFileList, const NWOS_GS_FileIds*)
QV_THIN_EXPORT(NWOA_GS_DeleteGroupFSFile, GS_DeleteGroupFSFile, const NWOS_GS_FileIds*)
QV_THIN_EXPORT(NWOA_GS_GetGroupFSFileBySid, GS_GetGroupFSFileBySid, const NWOS_GS_FileIds*)
QV_THIN_EXPORT(NWOA_GS_GetGroupFSFileByImageId, GS_GetGroupFSFileByImageId, const NWOS_GS_FileIds*)
QV_THIN_EXPORT(NWOA_GS_JoinGroup, GS_JoinGroup, const NWOS_GS_JoinParam*)
QV_THIN_EXPORT(NWOA_GS_JoinRequest, GS_JoinRequest, const NWOS_GS_JoinRequestParam*)
QV_THIN_EXPORT(NWOA_GS_JoinAccept, GS_JoinAccept, const NWOS_GS_JoinAcceptParam*)
QV_THIN_EXPORT(NWOA_GS_JoinReject, GS_JoinReject, const NWOS_GS_JoinRejectParam*)
QV_THIN_EXPORT(NWOA_GS_GetRole, GS_GetRole, const WCHAR*)

WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupFSList(const WCHAR* groupId, const WCHAR* version) {
  // Written out because the macro handles one argument only.
  return Thin("NWOA_GS_GetGroupFSList",
              [&](CEIMNetworkProc* proc) { return GS_GetGroupFSList(proc, groupId, version); });
}

// Answers NWOA_RESULT_NOT_CONNECTED without a log-in, as the two create operations do, where the
// thin exports answer NWOA_RESULT_FAILED.
WIRELANE_API NWOA_RESULT NWOA_GS_GetList() {
  return NWO_RunOperation("NWOA_GS_GetList", [&]() -> NWOA_RESULT {
    CEIMNetworkProc* proc = LoggedIn();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The request is registered first because the header needs its id.
    const int32_t id = NWO_AddRequest<CIqGSGetList>(proc);
    const std::string text =
        NWO_IqHeader(proc, "get", id) + "<query xmlns='eicms:gs:list'><action type='poll'/></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GS_CreateGroup(const NWOS_GS_CreateGroup* group) {
  // Tested before the frame is entered, so a bad record is reported as such even when nobody is
  // logged in.
  if (!group || !NWO_HasText(group->pszName)) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_GS_CreateGroup", [&]() -> NWOA_RESULT {
    CEIMNetworkProc* proc = LoggedIn();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The request carries its own duplicate of the record, so its input does not depend on how
    // long the caller keeps the original. The stanza below is still built from the caller's
    // record, which is valid until the call returns.
    const int32_t id = NWO_AddRequestOfKind<CIqGSCreateGroup, GS_CREATEGROUP>(
        proc, std::make_unique<CParam_GS_CreateGroup>(NWOS_GS_CreateGroup_Dup(group)));
    const std::string text = NWO_IqHeader(proc, "set", id) +
                             "<query xmlns='eicms:gs:manage'><action type='create_group'/><group name='" +
                             XmlEscaped(group->pszName) + "'><option auth='" + XmlEscaped(group->pszAuthOption) +
                             "' list='" + XmlEscaped(group->pszListOption) + "'/><title>" +
                             XmlEscaped(group->pszTitle) + "</title></group></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GS_CreateCorpGroup() {
  return NWO_RunOperation("NWOA_GS_CreateCorpGroup", [&]() -> NWOA_RESULT {
    CEIMNetworkProc* proc = LoggedIn();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The request is built by hand below, so this makes the compiler confirm that the class takes
    // no input for this kind.
    static_assert(RequestTakesInput<CIqGSCreateGroup, NoInput>(GS_CREATEGCORPROUP));
    auto request = std::make_unique<CIqGSCreateGroup>(proc, GS_CREATEGCORPROUP);
    // The id is read before release() empties the pointer; after that line the list has the
    // request and it must not be touched here.
    const int32_t id = request->id;
    CRequestList::Add(request.release());
    const std::string text = NWO_IqHeader(proc, "set", id) +
                             "<query xmlns='eicms:corp:manage'><action type='create_corp_group'/></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GS_Search(const NWOS_GS_GroupSearchParam* search) {
  return NWO_RunOperation("NWOA_GS_Search", [&]() -> NWOA_RESULT {
    // The search may run before the log-in has finished: it needs only the object.
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    // Only the object and its log-in record are needed, so this does not use LoggedIn(), whose
    // sending test would refuse an unfinished log-in. A missing session is reported before a
    // missing keyword.
    if (!proc || !proc->GetLoginInfo()) {
      LogSearch("nw not instanced");
      return NWOA_RESULT_FAILED;
    }
    if (!search || !NWO_HasText(search->pszKeywords)) {
      LogSearch("The key is emtpy");
      return NWOA_RESULT_FAILED;
    }
    const int32_t id = NWO_AddRequest<CIqGSSearch>(
        proc, std::make_unique<CParam_NWOS_GS_GroupSearchParam>(NWOS_GS_GroupSearchParam_Dup(search)));
    // The numbers are written as the caller gave them, with no range test: a page count of 20 and
    // current page 1 give <page count='20' current='1'/>. The texts are escaped, since they stand
    // in an attribute and in element content.
    const std::string text = NWO_IqHeader(proc, "get", id) +
                             "<query xmlns='eicms:gs:groups'><action type='search'/><internal>" +
                             std::to_string(search->nInternal) + "</internal><keywords type='" +
                             XmlEscaped(search->pszMatchType) + "'>" + XmlEscaped(search->pszKeywords) +
                             "</keywords><page count='" + std::to_string(search->nPageCount) + "' current='" +
                             std::to_string(search->nCurrentPage) + "'/></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    // Success is the request's id and not NWOA_RESULT_OK, so a caller must test for -1 and not
    // compare with OK.
    return id;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GS_SendMsg(const NWOS_GS_MsgSendInfo* message) {
  // Takes the current session without the LoggedIn() test; otherwise a session still logging in
  // would be turned away before SendGroupMessage could offer the message to its cache.
  return NWO_RunOperation("NWOA_GS_SendMsg", [&] { return SendGroupMessage(NWO_CurrentProc(), message); });
}

// The group file space goes through the file-transfer transmitter; without one nothing
// can be transferred.
WIRELANE_API NWOA_RESULT NWOA_GS_UploadFSFile(const NWOS_GS_UploadFile* upload) {
  return Thin("NWOA_GS_UploadFSFile", [&](CEIMNetworkProc* proc) {
    return proc->transmitter ? proc->transmitter->NewGSUpdateFileTask(upload, proc) : NWOA_RESULT_FAILED;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GS_RestartUploadFSFile(const void*) {
  return Thin("NWOA_GS_RestartUploadFSFile", [&](CEIMNetworkProc*) { return NWOA_RESULT_OK; });
}

WIRELANE_API NWOA_RESULT NWOA_GS_DownloadFSFileBySid(const NWOS_GS_DownloadFileBySid* download) {
  // This download goes through a request builder, so no transmitter is tested here, unlike the
  // upload and the download by image id.
  return Thin("NWOA_GS_DownloadFSFileBySid",
              [&](CEIMNetworkProc* proc) { return GS_DownloadFSFileBySid(proc, download); });
}

WIRELANE_API NWOA_RESULT NWOA_GS_DownloadFSFileByImageId(const NWOS_GS_DownloadFileByImageId* download) {
  return Thin("NWOA_GS_DownloadFSFileByImageId", [&](CEIMNetworkProc* proc) {
    return proc->transmitter ? proc->transmitter->NewGSDownloadFileByImageIdTask(download, proc) : NWOA_RESULT_FAILED;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GS_SetGroupServerAddr(const void*, const void*) { return NWOA_RESULT_OK; }

}  // extern "C"

// This file's own macros end with it (a unity build compiles the next file after it).
#undef QV_THIN_EXPORT

namespace wirelane {

// Sends in the given session and not in whichever is current, so a message kept by one session
// cannot leave through a later one. It uses the export's operation name and the same path,
// including the offer to the cache if the owner is still not authenticated.
NWOA_RESULT NWO_GS_SendKept(CEIMNetworkProc& owner, const NWOS_GS_MsgSendInfo* message) {
  return NWO_RunInSession("NWOA_GS_SendMsg", owner, [&] { return SendGroupMessage(&owner, message); });
}

}  // namespace wirelane
