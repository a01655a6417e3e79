/*
 * Builds the XML requests of group sessions (information, membership, administration, history,
 * shared files) and outgoing group messages, and hands them to the network object for writing.
 * Most functions check the texts they need, copy the caller's record into a carrier and call
 * SendGroupIq, which registers the request, writes the common header and lets a small function add
 * the rest. Registration has to come first because it yields the number from which the stanza id
 * is made. The check for new messages and the revoke assemble their stanza themselves but keep
 * that order. A chat message registers no request and uses the message id supplied by the caller.
 */
#include "stanza/GroupSessionRequests.h"

#include <memory>
#include <string>

#include "core/dispatch/ExtensionXml.h"
#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "core/kit/KTString.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "stanza/RequestClasses.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "records/runtime/Record.h"

namespace wirelane {
namespace {

// Returned before anything is registered or written, so a refused call leaves no pending request
// behind. GS_MsgRevoke reports missing input as -1 instead.
constexpr int32_t kMissingInput = 1;

bool Has(const WCHAR* text) { return text && *text; }
// Caller text must pass through this before it joins a stanza: a raw quote would end a
// single-quoted attribute early, and a raw ampersand or angle bracket would break the XML.
std::string Esc(const WCHAR* text) { return XmlEscaped(text); }
std::string Num(int64_t value) { return std::to_string(value); }

// The user's display name, escaped for an attribute.
std::string UserName(CEIMNetworkProc* proc) {
  return XmlEscaped(proc->UserName().c_str());
}

// Registers a group request of class Request and kind Kind with its input.
template <class Request> constexpr bool FixesItsKind() {
  // Decided at compile time. A class without kKind gives false, and the if constexpr keeps the
  // comparison from being compiled for it; a class whose kKind equals kKindGiven also gives false,
  // as its kind comes from the caller.
  if constexpr (requires { Request::kKind; })
    return Request::kKind != kKindGiven;
  else
    return false;
}

// A class with a fixed kind is registered by its type alone, and the static_assert stops the build
// if the Kind named at the call differs. Other classes receive Kind explicitly, which lets
// CIqGroup serve many different requests.
template <class Request, int32_t Kind, class Carrier>
int32_t AddGroupRequest(CEIMNetworkProc* proc, std::unique_ptr<Carrier> input) {
  if constexpr (FixesItsKind<Request>()) {
    static_assert(Request::kKind == Kind);
    return NWO_AddRequest<Request>(proc, std::move(input));
  } else {
    return NWO_AddRequestOfKind<Request, Kind>(proc, std::move(input));
  }
}

// The stanza of a request to one group: the header, then the tail that follows it (given
// the escaped group id), queued tagged with the caller's group id.
template <class Request, int32_t Kind, class Carrier, class Tail>
int32_t SendGroupIq(CEIMNetworkProc* proc, const WCHAR* groupId, const char* type, std::unique_ptr<Carrier> input,
                    Tail&& tail) {
  // The group id is used in two forms: escaped inside the XML, and as given for the queue tag. For
  // group 123 and type get, the header carries to='123@gs'. The header leaves the iq element open,
  // so each tail must close both query and iq. The tail runs before this function returns, which
  // is why callers may capture their own parameters by reference.
  const std::string group = Esc(groupId);
  const int32_t id = AddGroupRequest<Request, Kind>(proc, std::move(input));
  const std::string text = std::string("<iq type='") + type + "' from='" + NWO_MeFrom(proc) + "' to='" + group +
                           "@gs' id='" + NWO_StanzaIdOf(id) + "'>" + tail(group);
  proc->WriteTaggedPackage(text.c_str(), groupId, ELEMENT_STANZA);
  return 0;
}

// Carriers are given this duplicate, so the caller keeps ownership of the record it passed in.
template <class T> T* Dup(const T* record) { return records::RecordOps<T>::Dup(record); }

// The three member and administrator changes, which differ only in their kind and tail.
template <int32_t Kind>
int32_t SendUserChange(CEIMNetworkProc* proc, const NWOS_GS_User* user, const char* ns, const char* action,
                       const char* before, const char* after) {
  // Both the group and the user must be present. The before and after texts are raw markup placed
  // around the escaped user id, so they must open and close the same element, or the same
  // attribute, and must never contain caller text.
  if (!user || !Has(user->pszGroupId) || !Has(user->pszUser)) return kMissingInput;
  return SendGroupIq<CIqGroup, Kind>(proc, user->pszGroupId, "set", std::make_unique<CParam_GS_User>(Dup(user)),
                                     [&](const std::string& g) {
                                       return std::string("<query xmlns='") + ns + "'><action type='" + action +
                                              "'/><group id='" + g + "'/>" + before + Esc(user->pszUser) + after +
                                              "</query></iq>";
                                     });
}

template <class Request, int32_t Kind>
int32_t SendFileIds(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids, const char* type, const char* ns,
                    const char* action, const char* open, const char* close) {
  // Only the group id is required; pszIds is not checked.
  if (!ids || !Has(ids->pszGroupId)) return kMissingInput;
  return SendGroupIq<Request, Kind>(proc, ids->pszGroupId, type, std::make_unique<CParam_GS_FSFileIds>(Dup(ids)),
                                    [&](const std::string& g) {
                                      // The group element is still open after its id attribute, so
                                      // the open text has to finish it before starting the element
                                      // that holds the ids.
                                      return std::string("<query xmlns='") + ns + "'><action type='" + action +
                                             "'/><group id='" + g + "'" + open + Esc(ids->pszIds) + close +
                                             "</query></iq>";
                                    });
}

}  // namespace

int32_t GS_GetGroupInfo(CEIMNetworkProc* proc, const NWOS_GS_Input* input) {
  // The id is the only member that reaches the stanza, but the whole record travels with the
  // request as its input.
  if (!input || !Has(input->pszId)) return kMissingInput;
  return SendGroupIq<CIqGSGetGroupInfo, GS_GETGROUPINFO>(
      proc, input->pszId, "get", std::make_unique<CParam_GS_Input>(Dup(input)), [](const std::string& g) {
        return "<query xmlns='eicms:gs:info'><action type='poll'/><group id='" + g + "'/></query></iq>";
      });
}

int32_t GS_EditGroupInfo(CEIMNetworkProc* proc, const NWOS_GS_EditGroupInfo* info) {
  if (!info || !Has(info->pszId)) return kMissingInput;
  // For name, title and notice, null means leave unchanged by omission, while an empty text is
  // sent as an empty value. For auth and pub, null and empty are both left out. With pszTitle
  // empty and pszAuth empty, the stanza has an empty title and no option element.
  const std::string name = info->pszName ? "name='" + Esc(info->pszName) + "'" : std::string();
  std::string option;
  if (Has(info->pszAuth) || Has(info->pszPub)) {
    const std::string auth = Has(info->pszAuth) ? "auth='" + Esc(info->pszAuth) + "'" : std::string();
    const std::string list = Has(info->pszPub) ? "list='" + Esc(info->pszPub) + "'" : std::string();
    option = "<option " + auth + " " + list + "/>";
  }
  const std::string title = info->pszTitle ? "<title>" + Esc(info->pszTitle) + "</title>" : std::string();
  const std::string notice = info->pszNotice ? "<notice>" + Esc(info->pszNotice) + "</notice>" : std::string();
  return SendGroupIq<CIqGroup, GS_EDITGROUPINFO>(
      proc, info->pszId, "set", std::make_unique<CParam_NWOS_GS_EditGroupInfo>(Dup(info)), [&](const std::string& g) {
        // Here the group element encloses the changes rather than standing alone, so it is closed
        // explicitly after the notice.
        return "<query xmlns='eicms:gs:info'><action type='update'/><group id='" + g + "' " + name + ">" + option +
               title + notice + "</group></query></iq>";
      });
}

int32_t GS_GetGroupMember(CEIMNetworkProc* proc, const WCHAR* groupId) {
  if (!Has(groupId)) return kMissingInput;
  return SendGroupIq<CIqGSGetGroupMember, GS_GETMEMBERLIST>(
      proc, groupId, "get", std::make_unique<CParam_WString>(groupId), [](const std::string& g) {
        return "<query xmlns='eicms:gs:user'><action type='poll'/><group id='" + g + "'/></query></iq>";
      });
}

int32_t GS_GetGroupAdmin(CEIMNetworkProc* proc, const WCHAR* groupId) {
  if (!Has(groupId)) return kMissingInput;
  NWOS_String* copy = NWOS_String_New(1);
  if (copy) copy->string = NWO_str_dup_w(groupId);
  // Shares its request class with GS_GetGroupMember; the kind and the action poll_admin set the
  // two apart. The class has to leave its kind open for this, since a fixed one would have to
  // equal both values to pass the static_assert in AddGroupRequest.
  return SendGroupIq<CIqGSGetGroupMember, 210>(
      proc, groupId, "get", std::make_unique<CParam_NWOS_String>(copy), [](const std::string& g) {
        return "<query xmlns='eicms:gs:user'><action type='poll_admin'/><group id='" + g + "'/></query></iq>";
      });
}

int32_t GS_InviteMember(CEIMNetworkProc* proc, const NWOS_GS_User* user) {
  // An invitation, its refusal and its acceptance all use the action invite. An empty marker
  // element tells them apart: request here, reject and accept in the two functions that follow.
  return SendUserChange<GS_INVITEMEMBER>(proc, user, "eicms:gs:user", "invite", "<request/><to>", "</to>");
}

int32_t GS_RejectInvite(CEIMNetworkProc* proc, const NWOS_GS_SendRejectInvite* reject) {
  if (!reject || !Has(reject->pszGroupId) || !Has(reject->pszUserId)) return kMissingInput;
  return SendGroupIq<CIqGroup, GS_REJECTINVITE>(
      proc, reject->pszGroupId, "set", std::make_unique<CParam_GS_SendRejectInvite>(Dup(reject)),
      [&](const std::string& g) {
        // The iq is addressed to the group, while the user the refusal concerns is named in the
        // inner to element.
        return "<query xmlns='eicms:gs:user'><action type='invite'/><from name='" + UserName(proc) +
               "'/><group id='" + g + "'/><reject/><to>" + Esc(reject->pszUserId) + "</to><reason>" +
               Esc(reject->pszReason) + "</reason></query></iq>";
      });
}

int32_t GS_AcceptInvite(CEIMNetworkProc* proc, const NWOS_GS_Invite* invite) {
  // The group id sits one level down, so the nested record is checked before its text is read. The
  // invitation is copied whole into the carrier, although only that id goes into the stanza.
  if (!invite || !invite->pGroupInfo || !Has(invite->pGroupInfo->pszId)) return kMissingInput;
  return SendGroupIq<CIqGroup, GS_ACCEPTINVITE>(
      proc, invite->pGroupInfo->pszId, "set", std::make_unique<CParam_GS_Invite>(Dup(invite)),
      [&](const std::string& g) {
        return "<query xmlns='eicms:gs:user'><action type='invite'/><from name='" + UserName(proc) +
               "'/><group id='" + g + "'/><accept/></query></iq>";
      });
}

int32_t GS_ExitGroup(CEIMNetworkProc* proc, const WCHAR* groupId) {
  if (!Has(groupId)) return kMissingInput;
  // The tail names no user; the one leaving appears only in the from address of the header.
  return SendGroupIq<CIqGroup, GS_EXITGROUP>(proc, groupId, "get", std::make_unique<CParam_WString>(groupId),
                                             [](const std::string& g) {
                                               return "<query xmlns='eicms:gs:user'><action type='exit'/>"
                                                      "<group id='" +
                                                      g + "'/></query></iq>";
                                             });
}

int32_t GS_RemoveMember(CEIMNetworkProc* proc, const NWOS_GS_User* user) {
  // The user id is written as element text here, whereas the two administrator changes below put
  // it in an attribute.
  return SendUserChange<GS_REMOVEMEMBER>(proc, user, "eicms:gs:user", "remove_member", "<user>", "</user>");
}

int32_t GS_AddAdmin(CEIMNetworkProc* proc, const NWOS_GS_User* user) {
  // The wrapping texts end inside the id attribute and then close it, so the user id lands between
  // the quotes.
  return SendUserChange<GS_ADDADMIN>(proc, user, "eicms:gs:user", "add_admin", "<admin id='", "'/>");
}

int32_t GS_RemoveAdmin(CEIMNetworkProc* proc, const NWOS_GS_User* user) {
  return SendUserChange<GS_REMOVEADMIN>(proc, user, "eicms:gs:user", "delete_admin", "<admin id='", "'/>");
}

int32_t GS_AssignGroup(CEIMNetworkProc* proc, const NWOS_GS_UserInfo* user) {
  if (!user || !Has(user->pszGroupId) || !Has(user->pszUser)) return kMissingInput;
  return SendGroupIq<CIqGroup, GS_ASSIGNGROUP>(
      proc, user->pszGroupId, "set", std::make_unique<CParam_GS_UserInfo>(Dup(user)), [&](const std::string& g) {
        // The new owner's id is the text of new_owner and the display name its attribute. Only the
        // group and the user id are checked beforehand.
        return "<query xmlns='eicms:gs:manage'><action type='assign_group'/><group id='" + g +
               "'/><request/><new_owner name='" + Esc(user->pszName) + "'>" + Esc(user->pszUser) +
               "</new_owner></query></iq>";
      });
}

int32_t GS_DestroyGroup(CEIMNetworkProc* proc, const NWOS_GS_DestroyGroup* destroy) {
  if (!destroy || !Has(destroy->pszGroupId)) return kMissingInput;
  return SendGroupIq<CIqGroup, GS_DESTROYROUP>(
      proc, destroy->pszGroupId, "set", std::make_unique<CParam_GS_DestroyGroup>(Dup(destroy)),
      [&](const std::string& g) {
        return "<query xmlns='eicms:gs:manage'><action type='destroy_group'/><group id='" + g + "'/><reason>" +
               Esc(destroy->pszReason) + "</reason></query></iq>";
      });
}

int32_t GS_GetGroupMsg(CEIMNetworkProc* proc, const NWOS_GS_GetGroupMsg* query) {
  if (!query || !Has(query->pszGroupId)) return kMissingInput;
  // A last id of "0..." or none asks from the start.
  const std::string last = Esc(query->pszLastMsgId);
  // The first character alone decides. With last id 1024, nNum 20 and nUse 1 the query asks for
  // recv_id 1024, num 20, use 1. With an id of 0, or one like 0123, it asks for recv_id 0 and num
  // 20, and use is sent as 0 whatever nUse holds.
  const bool fromLast = !last.empty() && last[0] != '0';
  return SendGroupIq<CIqGroupGetMsgList, GS_GETMSG>(
      proc, query->pszGroupId, "get", std::make_unique<CParam_GS_GetGroupMsg>(Dup(query)), [&](const std::string& g) {
        const std::string msg = fromLast ? "<msg recv_id='" + last + "' num='" + Num(query->nNum) + "' use='" +
                                               Num(query->nUse) + "'/>"
                                         : "<msg recv_id='0' num='" + Num(query->nNum) + "' use='0'/>";
        return "<query xmlns='eicms:gs:history'><action type='poll_list2'/><group id='" + g + "'/>" + msg +
               "</query></iq>";
      });
}

int32_t GS_GetGroupMsgByStamp(CEIMNetworkProc* proc, const NWOS_GS_GetGroupMsgByStamp* query) {
  if (!query || !Has(query->pszGroupId)) return kMissingInput;
  // Uses the same request class as GS_GetGroupMsg, so a change to how that class reads answers
  // affects both. The starting point is a receive time instead of a message id, and it is sent as
  // given, without a special case for 0.
  return SendGroupIq<CIqGroupGetMsgList, GS_GETMSGBYSTAMP>(
      proc, query->pszGroupId, "get", std::make_unique<CParam_GS_GetGroupMsgByStamp>(Dup(query)),
      [&](const std::string& g) {
        return "<query xmlns='eicms:gs:history'><action type='poll_list3'/><group id='" + g + "'/><msg recv_time='" +
               Num(query->llRecvTime) + "' num='" + Num(query->nNum) + "'/></query></iq>";
      });
}

int32_t GS_CheckGroupNewMsg(CEIMNetworkProc* proc, const NWOS_GS_CheckNewMsg* check) {
  // Both the count and the array are checked because the loop and the tag below index into pIds.
  if (!check || check->nIdsNum == 0 || !check->pIds) return kMissingInput;
  const int32_t id = NWO_AddRequest<CIqGroupCheckNesMsg>(proc, std::make_unique<CParam_GS_CheckNewMsg>(Dup(check)));
  // The request covers several groups: it goes to the group service itself.
  std::string text = "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='gs' id='" + NWO_StanzaIdOf(id) +
                     "'><query xmlns='eicms:gs:history'><action type='check_new_record2'/><list>";
  for (uint32_t i = 0; i < check->nIdsNum; ++i) {
    const NWOS_GS_MsgId& entry = check->pIds[i];
    // Entries without a group id are skipped, not treated as an error, so the list sent can be
    // shorter than nIdsNum. Each remaining group gets the same nLast.
    if (!Has(entry.pszGroupId)) continue;
    text += "<group id='" + Esc(entry.pszGroupId) + "' recv_id='" + Esc(entry.pszMsgId) + "' last='" +
            Num(check->nLast) + "'/>";
  }
  text += "</list></query></iq>";
  // A write takes a single tag, so the group of the first entry stands for the whole batch.
  proc->WriteTaggedPackage(text.c_str(), check->pIds[0].pszGroupId, ELEMENT_STANZA);
  return 0;
}

int32_t GS_GetGroupFSList(CEIMNetworkProc* proc, const WCHAR* groupId, const WCHAR* version) {
  if (!Has(groupId)) return kMissingInput;
  // The version goes only into the stanza; the carrier keeps just the group id, so the request
  // cannot give the version back later.
  return SendGroupIq<CIqGroupFSGetList, GS_FS_GETLIST>(
      proc, groupId, "get", std::make_unique<CParam_WString>(groupId), [&](const std::string& g) {
        return "<query xmlns='eicms:gs:fs_list'><action type='poll'/><group id='" + g + "'><files ver='" +
               Esc(version) + "'/></group></query></iq>";
      });
}

int32_t GS_GetGroupFSFileList(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids) {
  if (!ids || !Has(ids->pszGroupId)) return kMissingInput;
  // Has the same namespace and action as GS_GetGroupFSList. The ids attribute in place of ver is
  // what makes it a query for particular files.
  return SendGroupIq<CIqGroupFSGetFileList, GS_FS_GETFILELIST>(
      proc, ids->pszGroupId, "get", std::make_unique<CParam_GS_FSFileIds>(Dup(ids)), [&](const std::string& g) {
        return "<query xmlns='eicms:gs:fs_list'><action type='poll'/><group id='" + g + "'><files ids='" +
               Esc(ids->pszIds) + "'/></group></query></iq>";
      });
}

int32_t GS_GetGroupFSFileBySid(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids) {
  // The open text first ends the group element, so sid follows it as a sibling. The lookup by
  // image id below has the same class and action and differs only in its kind and in the element
  // that carries the id.
  return SendFileIds<CIqGroupFSGetFile, GS_FS_GETFILEBYSID>(proc, ids, "get", "eicms:gs:ft", "poll_file_info",
                                                            "/><sid>", "</sid>");
}

int32_t GS_GetGroupFSFileByImageId(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids) {
  return SendFileIds<CIqGroupFSGetFile, GS_FS_GETFILEBYIMAGEID>(proc, ids, "get", "eicms:gs:ft", "poll_file_info",
                                                                "/><imgid>", "</imgid>");
}

int32_t GS_DeleteGroupFSFile(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids) {
  // Sent as a set in the fs_list namespace, whereas the two lookups above are gets in the ft
  // namespace.
  return SendFileIds<CIqGroupFSDeleteFile, GS_FS_DELETEFILE>(proc, ids, "set", "eicms:gs:fs_list", "delete",
                                                             "/><ids>", "</ids>");
}

int32_t GS_JoinGroup(CEIMNetworkProc* proc, const NWOS_GS_JoinParam* join) {
  if (!join || !Has(join->pszGroupId)) return kMissingInput;
  // Joining has four forms under the one action join, told apart by an empty marker: tryin here,
  // then request, accept and reject below.
  return SendGroupIq<CIqGroup, GS_JOIN>(
      proc, join->pszGroupId, "set", std::make_unique<CParam_NWOS_GS_JoinParam>(Dup(join)), [&](const std::string& g) {
        return "<query xmlns='eicms:gs:user'><action type='join'/><group id='" + g + "'/><user name='" +
               UserName(proc) + "'/><tryin/></query></iq>";
      });
}

int32_t GS_JoinRequest(CEIMNetworkProc* proc, const NWOS_GS_JoinRequestParam* join) {
  if (!join || !Has(join->pszGroupId)) return kMissingInput;
  // Unlike the other three join forms, which use CIqGroup, this one has a request class of its
  // own.
  return SendGroupIq<CIqGSJoinRequest, GS_JOIN_REQUEST>(
      proc, join->pszGroupId, "set", std::make_unique<CParam_NWOS_GS_JoinRequestParam>(Dup(join)),
      [&](const std::string& g) {
        return "<query xmlns='eicms:gs:user'><action type='join'/><group id='" + g + "'/><user name='" +
               UserName(proc) + "'/><request/><reason>" + Esc(join->pszReason) + "</reason></query></iq>";
      });
}

int32_t GS_JoinAccept(CEIMNetworkProc* proc, const NWOS_GS_JoinAcceptParam* accept) {
  if (!accept || !Has(accept->pszGroupId)) return kMissingInput;
  return SendGroupIq<CIqGroup, GS_JOIN_ACCEPT>(
      proc, accept->pszGroupId, "set", std::make_unique<CParam_NWOS_GS_JoinAcceptParam>(Dup(accept)),
      [&](const std::string& g) {
        // The user element describes the person who asked to join, taken from the record; in the
        // two requests above it carries the sender's own name instead.
        return "<query xmlns='eicms:gs:user'><action type='join'/><user name='" + Esc(accept->pszUserName) + "'>" +
               Esc(accept->pszJid) + "</user><group id='" + g + "'/><accept/></query></iq>";
      });
}

int32_t GS_JoinReject(CEIMNetworkProc* proc, const NWOS_GS_JoinRejectParam* reject) {
  if (!reject || !Has(reject->pszGroupId)) return kMissingInput;
  return SendGroupIq<CIqGroup, GS_JOIN_REJECT>(
      proc, reject->pszGroupId, "set", std::make_unique<CParam_NWOS_GS_JoinRejectParam>(Dup(reject)),
      [&](const std::string& g) {
        // Same layout as the acceptance, with a reason added after the marker.
        return "<query xmlns='eicms:gs:user'><action type='join'/><user name='" + Esc(reject->pszUserName) + "'>" +
               Esc(reject->pszJid) + "</user><group id='" + g + "'/><reject/><reason>" + Esc(reject->pszReason) +
               "</reason></query></iq>";
      });
}

int32_t GS_GetRole(CEIMNetworkProc* proc, const WCHAR* groupId) {
  if (!Has(groupId)) return kMissingInput;
  return SendGroupIq<CIqGSGetGroupRole, GS_GET_ROLE>(
      proc, groupId, "get", std::make_unique<CParam_WString>(groupId), [](const std::string& g) {
        return "<query xmlns='eicms:gs:role'><action type='get'/><group id='" + g + "'/></query></iq>";
      });
}

int32_t GS_MsgRevoke(CEIMNetworkProc* proc, const NWOS_GSSendRevoke* revoke) {
  // The group and the client id are both needed, and each missing one is logged separately before
  // the call returns -1.
  if (!revoke || !Has(revoke->gid)) {
    LOGA_logA("Wirelane", "GSNetworkProc", __LINE__, "GS_MsgRevoke", "nontrace", "client2gs", 0,
              "Group id is null or empty");
    return -1;
  }
  if (!Has(revoke->clientId)) {
    LOGA_logA("Wirelane", "GSNetworkProc", __LINE__, "GS_MsgRevoke", "nontrace", "client_debug", 0,
              "clientID is empty");
    return -1;
  }
  const std::string group = Esc(revoke->gid);
  // Registered directly instead of through SendGroupIq, because this function needs the finished
  // text and the result of the write for its own error report.
  const int32_t id = NWO_AddRequestOfKind<CIqGroup, GS_MSG_REVOKE>(proc, std::make_unique<CParam_Group_MsgRevoke>(
                                                                             NWOS_GSSendRevoke_Dup(revoke)));
  const std::string text = "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='" + group + "@gs' id='" + NWO_StanzaIdOf(id) +
                           "'><query xmlns='eicms:group'><action type='revoke'/><gid>" + group +
                           "</gid><client_id>" + Esc(revoke->clientId) + "</client_id></query></iq>";
  // A result of 6 is logged and returned as -1; any other result counts as success.
  if (proc->WriteTaggedPackage(text.c_str(), revoke->gid, ELEMENT_STANZA) == 6) {
    LOGA_logA("Wirelane", "GSNetworkProc", __LINE__, "GS_MsgRevoke", "nontrace", "client2gs", 0,
              "WriteGroupMsgToQueueTail false [%s] ", text.c_str());
    return -1;
  }
  return 0;
}

int32_t GS_SendMsg(CEIMNetworkProc* proc, const NWOS_GS_MsgSendInfo* message) {
  // The group and message ids are arrays inside the record, so they are tested for emptiness
  // through a view, while body is a pointer that can also be null.
  if (!message || WideFieldView(message->szGroupId).empty() || WideFieldView(message->szMsgId).empty() ||
      !Has(message->body))
    return kMissingInput;
  // Copying the view into a string gives a terminated c_str(). The temporary lives until the end
  // of the full expression, so it can be passed straight into a call but its pointer must not be
  // kept.
  auto field = [](const auto& inline_text) { return std::u16string(WideFieldView(inline_text)); };
  const std::string msgId = Esc(field(message->szMsgId).c_str());
  // The attribute appears only when bFace is exactly 1; other values leave it out.
  const std::string face = message->bFace == 1 ? " face='1'" : "";
  std::string font;
  // A font is described only when the default one is not in use. The conversion hands back a text
  // that is released here after copying, and a null text produces an empty font attribute.
  if (message->stFont.nDefaultFont == 0) {
    char* text = nullptr;
    APF_Font_StructToUTF8(&message->stFont, &text);
    font = std::string(" font='") + (text ? text : "") + "'";
    NWO_free(text);
  }
  CKTStringA payload;
  // Image and friend card are independent: a message can carry both, and the image then comes
  // first.
  if (message->pImageInfo) NPF_AppendMsgImageXInfo(message->pImageInfo, &payload);
  if (message->pFriendcard) NPF_AppendCreateFriendcardXInfo(message->pFriendcard, &payload);

  std::string mentions;
  if (message->nAtBuddiesNum > 0 && message->pAtBuddies) {
    // Mentions are sorted into two groups, since each goes into its own extension element. An
    // entry with bAtAll 1, position 0 and length 4 adds only that position to the at_all part.
    // Other entries need a JID and are skipped without one. A group that stays empty writes no
    // element.
    std::string to, all;
    for (uint32_t i = 0; i < message->nAtBuddiesNum; ++i) {
      const NWOS_GS_AtBuddy& at = message->pAtBuddies[i];
      if (at.bAtAll == 1)
        all += "<position pos='" + Num(at.nPos) + "' length='" + Num(at.nLength) + "'/>";
      else if (Has(at.pszJID))
        to += "<to pos='" + Num(at.nPos) + "' length='" + Num(at.nLength) + "'>" + Esc(at.pszJID) + "</to>";
    }
    if (!to.empty()) mentions += "<x xmlns='eicms:at_to'>" + to + "</x>";
    if (!all.empty()) mentions += "<x xmlns='eicms:at_all'>" + all + "</x>";
  }
  // The message id is written twice, as id and as resp of the body. Payload and mentions follow
  // the closed body as its siblings. The null test on the payload is needed because adding a null
  // character pointer to a std::string is undefined behaviour.
  const std::string text = "<message type='group' from='" + NWO_MeFrom(proc) + "' gid='" +
                           Esc(field(message->szGroupId).c_str()) + "' id='" + msgId + "' client_id='" +
                           Esc(field(message->szClientId).c_str()) + "'><from name='" + UserName(proc) +
                           "'/><body" + face + font + " resp='" + msgId + "'>" + Esc(message->body) + "</body>" +
                           (payload.c_str() ? payload.c_str() : "") + mentions + "</message>";
  // The tag is the unescaped group id, as for the requests, but the element type is
  // ELEMENT_GS_CHAT, which marks this as a chat message instead of a stanza.
  proc->WriteTaggedPackage(text.c_str(), field(message->szGroupId).c_str(), ELEMENT_GS_CHAT);
  return 0;
}

}  // namespace wirelane
