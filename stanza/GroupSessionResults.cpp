// The answers of the group-session requests: my groups, one group, its members and roles,
// a created group, join requests, the file space, new messages, history, search, and the
// group service's error conditions shared by every group request.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/dispatch/Carriers.h"
#include "stanza/RequestClasses.h"
#include "core/readers/MessageReaders.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "records/NWOS.h"
#include "stanza/ReaderText.h"

namespace wirelane {
namespace {

constexpr const char* kStanzasNs = "urn:ietf:params:xml:ns:xmpp-stanzas";

// The format attribute makes the compiler check the variadic arguments against the format string.
// It sits on a separate declaration because GCC does not accept it in this position on a function
// definition.
void Log(const char* category, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(const char* category, const char* function, const char* format, ...) {
  // vsnprintf cuts longer text to 511 characters plus the terminator, so a long value taken from
  // the stanza cannot overrun the buffer.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text is passed as an argument to "%s", so a percent sign that came in from the
  // server is not read as a format again. __LINE__ is the line of this call, whichever reader
  // logs; the function argument is what tells the readers apart.
  LOGA_logA("Wirelane", "IqGroup", __LINE__, function, "nontrace", category, 0, "%s", text);
}

// The text comes back newly allocated: ReadFsFile releases such a result with NWO_free, while the
// other readers store it straight into a record field, which then holds it. The mode goes
// unchanged to DecodedText.
WCHAR* AttrText(const XmlNode* node, const char* name, int mode = 0) {
  return DecodedText(xml_GetAttr(node, name), mode);
}
WCHAR* DecodedChildText(const XmlNode* node, const char* name, int mode = 0) {
  return DecodedText(xml_GetChildText(node, name), mode);
}
int32_t AttrInt(const XmlNode* node, const char* name) { return NumberOf(xml_GetAttr(node, name)); }

// The common path: type, query and namespace checked; true when the result is to be read.
// Anything that does not fit goes to the error reader; another type leaves the request.
bool CommonGate(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns,
                const char* otherXmlns = nullptr) {
  const char* type = xml_GetAttr(iq, "type");
  XmlNode* query = xml_GetChild(iq, "query");
  // The namespace is read before query is tested, so this relies on xml_GetAttr accepting a null
  // node. The nested lookups in the readers below rely on the same of xml_GetChild.
  const char* ns = xml_GetAttr(query, "xmlns");
  const bool known = TextIs(ns, xmlns) || (otherXmlns && TextIs(ns, otherXmlns));
  // This test comes before the type is compared, so a "result" that carries an error child inside
  // its query is still handled as an error. An error answer without a query also ends here.
  if (!type || !query || !known || xml_GetChild(query, "error")) {
    request.IqError(iq, proc);
    return false;
  }
  // Past the shape test the type decides. "result" lets the caller read on, "error" goes to the
  // error reader, and something like "set" returns false with neither a result nor an error
  // recorded. A false return therefore means the caller must simply stop, since whatever had to be
  // reported has been reported here.
  if (TextIs(type, "result")) return true;
  if (TextIs(type, "error")) request.IqError(iq, proc);
  return false;
}

// Shared by the member list, which passes it as the fill function of ReadNamedChildren, and by the
// role answer, which calls it directly. A change to the attribute mapping affects both.
void ReadMember(const XmlNode* u, NWOS_GS_GroupMember& member) {
  member.pszUserId = AttrText(u, "i");
  member.pszUserName = AttrText(u, "n");
  member.pszRole = AttrText(u, "r");
}

// The children named `name` of parent into a new array with one slot per child; returns
// the number filled (the rest of the slots stay empty at the end).
template <class T, class Fill>
uint32_t ReadNamedChildren(const XmlNode* parent, const char* name, T** array, Fill&& fill) {
  // With no parent or no children the caller's array pointer is left untouched and the count is 0.
  // The test also keeps a negative child_count from turning into a huge unsigned size in the
  // allocation below.
  if (!parent || parent->child_count <= 0) return 0;
  *array = records::RecordOps<T>::New(static_cast<uint32_t>(parent->child_count));
  // The count stays 0 when the allocation fails, so count and pointer agree and a consumer that
  // loops by count does not touch the null array.
  if (!*array) return 0;
  uint32_t filled = 0;
  ForEachChild(parent, [&](XmlNode* child) {
    // The index moves on only for a matching child, so the filled slots are contiguous from 0.
    // With five children of which three match, five slots are allocated, slots 0 to 2 are filled
    // and 3 is returned, even if the others stood in between.
    if (NodeNamed(child, name)) fill(child, (*array)[filled++]);
  });
  return filled;
}

// The name mode is a parameter because the two file-space answers decode the file name
// differently; the other texts use the default mode.
void ReadFsFile(const XmlNode* file, NWOS_GS_FSFile& record, int nameMode) {
  record.pszSid = AttrText(file, "id");
  record.pszName = AttrText(file, "name", nameMode);
  record.pszHash = AttrText(file, "hash");
  record.llSize = Number64Of(xml_GetAttr(file, "size"));
  record.llDate = IsoTimeOf(xml_GetAttr(file, "date"));
  if (const XmlNode* sender = xml_GetChild(file, "sender")) {
    // The sender's id is reduced with PALA_StripJidW2 before it is stored. The decoded text is a
    // temporary that must be freed here, and the stripped form lives in a stack buffer, so the
    // record needs its own duplicate. If decoding yields null, the id is left unset but the
    // sender's name is still read.
    if (WCHAR* decoded = DecodedText(sender->text)) {
      WCHAR bare[100] = {};
      PALA_StripJidW2(decoded, bare, 100);
      record.pszSenderId = NWO_str_dup_w(bare);
      NWO_free(decoded);
    }
    record.pszSenderName = AttrText(sender, "name");
  }
  record.llStamp = IsoTimeOf(xml_GetChildText(file, "stamp"));
}

// Reads both file-space list answers after CommonGate has let them through.
void ReadFsList(CRequest& request, XmlNode* iq, int nameMode) {
  const XmlNode* group = xml_GetChild(xml_GetChild(iq, "query"), "group");
  // An answer without a group still completes the request as a success, but with a null payload.
  // Whoever consumes the result has to allow for REQUEST_OK without a record; most readers below
  // do the same.
  if (!group) return request.SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_FSList* list = NWOS_GS_FSList_New(1);
  if (!list) return;
  list->pszGroupId = AttrText(group, "id");
  // The files element is optional. Without it the list still goes out with its group id, and the
  // limit, version and file fields keep the values they had after allocation.
  if (const XmlNode* files = xml_GetChild(group, "files")) {
    list->nLimit = AttrInt(files, "limit");
    list->nUpdate = AttrInt(files, "update");
    list->pszFSVersion = AttrText(files, "ver");
    list->nArrFilesNum = ReadNamedChildren(files, "file", &list->pArrFiles, [&](const XmlNode* f, NWOS_GS_FSFile& r) {
      ReadFsFile(f, r, nameMode);
    });
  }
  // The filled list is handed over inside the carrier and is not touched or freed here afterwards.
  request.SetResult(REQUEST_OK, new CParam_GS_FSList(list), true);
}

int32_t FileTypeOf(const char* type) {
  // The position in this table is the number stored in nFileType, so reordering entries changes
  // what consumers receive. For example "audio" gives 3. A new entry belongs at the end, and the
  // loop bound of 5 has to grow with it.
  static constexpr const char* kTypes[] = {"normal", "simg", "uface", "audio", "video"};
  for (int32_t i = 0; i < 5; ++i)
    if (TextIs(type, kTypes[i])) return i;
  // An unlisted type gives 0, the same value as "normal", so the two cannot be told apart
  // afterwards.
  return 0;
}

}  // namespace

void CIqGSGetList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:list")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  NWOS_GS_Groups* groups = NWOS_GS_Groups_New(1);
  if (!groups) return;
  // The three counters are optional. A missing member attribute becomes -1, which keeps it
  // distinct from a real 0, while missing total and avail become 0.
  if (const XmlNode* resource = xml_GetChild(query, "resource")) {
    groups->nMember = xml_GetAttrIntValue(resource, "member", -1);
    groups->nTotal = xml_GetAttrIntValue(resource, "total", 0);
    groups->nAvail = xml_GetAttrIntValue(resource, "avail", 0);
  }
  // A missing groups element needs no test here: ReadNamedChildren takes the null parent and
  // returns 0, and the answer goes out as an empty list.
  groups->nGroupsNum = ReadNamedChildren(xml_GetChild(query, "groups"), "group", &groups->pGroups,
                                         [](const XmlNode* g, NWOS_GS_Group& r) {
                                           r.pszId = AttrText(g, "id", 1);
                                           r.pszName = AttrText(g, "name", 1);
                                           r.pszAuthOption = AttrText(g, "auth", 1);
                                           r.pszListOption = AttrText(g, "list", 1);
                                           r.creator = AttrText(g, "creator", 1);
                                           r.owner = AttrText(g, "owner", 1);
                                           // Only the exact type "corp" gives 1; other values give
                                           // 0.
                                           r.nGroupType = AttrEquals(g, "type", "corp") ? 1 : 0;
                                         });
  SetResult(REQUEST_OK, new CParam_GS_Groups(groups), true);
}

void CIqGSGetGroupInfo::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:info")) return;
  const XmlNode* group = xml_GetChild(xml_GetChild(iq, "query"), "group");
  if (!group) return SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_GroupInfo* info = NWOS_GS_GroupInfo_New(1);
  if (!info) return;
  info->pszId = AttrText(group, "id");
  info->pszCode = AttrText(group, "code");
  info->pszName = AttrText(group, "name");
  info->pszTitle = DecodedChildText(group, "title");
  info->pszNotice = DecodedChildText(group, "notice");
  // Owner id and owner name are taken together: an owner element without text leaves both unset,
  // even if it has a name attribute.
  if (const XmlNode* owner = xml_GetChild(group, "owner"); owner && owner->text) {
    info->pszOwner = DecodedText(owner->text);
    info->pszOwnerName = AttrText(owner, "name");
  }
  info->llCreateTime = IsoTimeOf(xml_GetChildText(group, "createtime"));
  if (const XmlNode* member = xml_GetChild(group, "member")) {
    info->nMemberCount = AttrInt(member, "count");
    info->nMemberLimit = AttrInt(member, "limit");
  }
  if (const XmlNode* option = xml_GetChild(group, "option")) {
    info->pszAuthOption = AttrText(option, "auth");
    info->pszListOption = AttrText(option, "list");
    info->nGroupType = AttrEquals(option, "type", "corp") ? 1 : 0;
  } else {
    // A missing option element is only logged. The record is still delivered, with the two option
    // texts and the group type as they were after allocation.
    Log("client_debug", "CIqGSGetGroupInfo::IqResult", "The group option is not found");
  }
  SetResult(REQUEST_OK, new CParam_GS_GroupInfo(info), true);
}

void CIqGSGetGroupMember::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:user")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* group = xml_GetChild(query, "group");
  if (!group) return SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_GroupMemberList* list = NWOS_GS_GroupMemberList_New(1);
  if (!list) return;
  list->pszGroupId = AttrText(group, "id");
  // The member element is a sibling of group under query, not a child of it; group supplies just
  // the id. Its "u" children become the array.
  list->nMembersNum = ReadNamedChildren(xml_GetChild(query, "member"), "u", &list->members, ReadMember);
  SetResult(REQUEST_OK, new CParam_GS_GroupMemberList(list), true);
}

void CIqGSGetGroupRole::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:role")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* group = xml_GetChild(query, "group");
  if (!group) return SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_GroupMemberRole* role = NWOS_GS_GroupMemberRole_New(1);
  if (!role) return;
  role->pszGroupId = AttrText(group, "id");
  // The role answer holds a single "u" directly under query, and its data goes into the member
  // embedded in the record, so no array is needed. Without a "u" the record still goes out with
  // the group id alone.
  if (const XmlNode* u = xml_GetChild(query, "u")) ReadMember(u, role->stMember);
  SetResult(REQUEST_OK, new CParam_NWOS_GS_GroupMemberRole(role), true);
}

void CIqGSCreateGroup::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // Either namespace is accepted, so the same reader serves answers from both management services.
  if (!CommonGate(*this, iq, proc, "eicms:gs:manage", "eicms:corp:manage")) return;
  const XmlNode* group = xml_GetChild(xml_GetChild(iq, "query"), "group");
  if (!group) return SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_CreateGroupRes* created = NWOS_GS_CreateGroupRes_New(1);
  if (!created) return;
  created->pszGroupId = AttrText(group, "id");
  created->pszGroupCode = AttrText(group, "code");
  created->pszGroupName = AttrText(group, "name");
  SetResult(REQUEST_OK, new CParam_GS_CreateGroupRes(created), true);
}

void CIqGSJoinRequest::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // This reader does its own checks instead of using CommonGate, because a result without a query
  // is a valid answer here, where CommonGate would report an error. It is also stricter about the
  // type: whatever is not "result" goes to the error reader.
  if (!iq) return Log("unkown_error", "CIqGSJoinRequest::IqResult", "Node is null. ");
  const char* type = xml_GetAttr(iq, "type");
  if (!type) {
    Log("client_debug", "CIqGSJoinRequest::IqResult", "IQ type is null");
    return IqError(iq, proc);
  }
  if (!TextIs(type, "result")) {
    Log("client_debug", "CIqGSJoinRequest::IqResult", "IQ type is %s", type);
    return IqError(iq, proc);
  }
  const XmlNode* query = xml_GetChild(iq, "query");
  // This test must stay ahead of the namespace and child checks, which would turn a bare result
  // into an error. The caller can tell the two good outcomes apart by code and payload: a bare
  // result gives REQUEST_OK with no record, a query with succeed and group gives 138 with a
  // record.
  if (!query) return SetResult(REQUEST_OK, nullptr, true);
  const XmlNode* group = xml_GetChild(query, "group");
  if (!AttrEquals(query, "xmlns", "eicms:gs:user") || !xml_GetChild(query, "succeed") || !group)
    return IqError(iq, proc);
  NWOS_GS_JoinRequestResult* joined = NWOS_GS_JoinRequestResult_New(1);
  if (!joined) return;
  joined->pszGroupId = AttrText(group, "id");
  joined->nSucceed = 1;
  // The server let the user in at once.
  SetResult(138, new CParam_GS_JoinApply(joined), true);
}

void CIqGroupFSGetList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // The two list readers differ just in the mode used for decoding file names: 0 here, 1 in the
  // file list below.
  if (CommonGate(*this, iq, proc, "eicms:gs:fs_list")) ReadFsList(*this, iq, 0);
}

void CIqGroupFSGetFileList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (CommonGate(*this, iq, proc, "eicms:gs:fs_list")) ReadFsList(*this, iq, 1);
}

void CIqGroupFSDeleteFile::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:fs_list")) return;
  const XmlNode* group = xml_GetChild(xml_GetChild(iq, "query"), "group");
  if (!group) return SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_FSVersion* version = NWOS_GS_FSVersion_New(1);
  if (!version) return;
  version->pszGroupId = AttrText(group, "id");
  // The version is an attribute of group in this answer, whereas the list answers carry it as
  // "ver" on the files element.
  version->pszVersion = AttrText(group, "fs_ver");
  SetResult(REQUEST_OK, new CParam_GS_FSVersion(version), true);
}

void CIqGroupFSGetFile::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:ft")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* group = xml_GetChild(query, "group");
  if (!group) return SetResult(REQUEST_OK, nullptr, true);
  NWOS_GS_FSFileInfo* info = NWOS_GS_FSFileInfo_New(1);
  if (!info) return;
  // An alias into the record being built, so the file fields below need no allocation or release
  // of their own.
  NWOS_GS_FSFile& file = info->stFile;
  info->pszGroupId = AttrText(group, "id");
  // This answer is laid out differently from a file list entry: sid, sender and stamp are children
  // of query rather than parts of the file element, so ReadFsFile does not fit. The sender's id is
  // also stored as decoded, without the stripping done there.
  file.pszSid = DecodedChildText(query, "sid");
  if (const XmlNode* sender = xml_GetChild(query, "sender")) {
    file.pszSenderId = DecodedText(sender->text);
    file.pszSenderName = AttrText(sender, "name");
  }
  file.llStamp = IsoTimeOf(xml_GetChildText(query, "stamp"));
  if (const XmlNode* f = xml_GetChild(query, "file")) {
    file.pszName = AttrText(f, "name");
    file.pszHash = AttrText(f, "hash");
    file.llSize = Number64Of(xml_GetAttr(f, "size"));
    file.llDate = IsoTimeOf(xml_GetAttr(f, "date"));
    info->pszImageId = AttrText(f, "imgid");
    info->nFileType = FileTypeOf(xml_GetAttr(f, "type"));
  }
  SetResult(REQUEST_OK, new CParam_GS_FSFileInfo(info), true);
}

void CIqGroupCheckNesMsg::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const char* type = xml_GetAttr(iq, "type");
  // The gate is written out here because this answer is not checked for a namespace but must have
  // a from attribute. The order matters: a missing type or sender is an error whatever else the
  // stanza holds, while a type other than "error" and "result" leaves the request as it is.
  if (!type || !xml_GetAttr(iq, "from")) return IqError(iq, proc);
  if (TextIs(type, "error")) return IqError(iq, proc);
  if (!TextIs(type, "result")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  if (!query) return IqError(iq, proc);
  NOWS_GS_NewMsgInfos* infos = NOWS_GS_NewMsgInfos_New(1);
  if (!infos) return;
  // The lambda captures proc because the message reader needs it. A group entry without a message
  // element still counts and keeps its id and numbers.
  infos->nNewMsgInfoNum = ReadNamedChildren(xml_GetChild(query, "list"), "group", &infos->pNewMsgInfo,
                                            [&](const XmlNode* g, NWOS_GS_NewMsgInfo& r) {
                                              r.pszGroupId = AttrText(g, "id");
                                              r.nNum = AttrInt(g, "num");
                                              r.nAt = xml_GetAttrIntValue(g, "at", 0);
                                              if (const XmlNode* message = xml_GetChild(g, "message"))
                                                r.pMessage = ENR_GSProcessMessage2(proc, message);
                                            });
  SetResult(REQUEST_OK, new CParam_NOWS_GS_NewMsgInfos(infos), true);
}

void CIqGroupGetMsgList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!CommonGate(*this, iq, proc, "eicms:gs:history")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* group = xml_GetChild(query, "group");
  // Unlike the other readers here, a missing group is not reported as REQUEST_OK; the code is
  // REQUEST_NO_ERROR_INFO, again with a null payload.
  if (!group) return SetResult(REQUEST_NO_ERROR_INFO, nullptr, true);
  NWOS_GS_HistroyMsgInfo* history = NWOS_GS_HistroyMsgInfo_New(1);
  if (!history) return;
  CopyDecoded(history->szGroupId, xml_GetAttr(group, "id"));
  // The value is reduced to a flag, so at="3" is stored as 1. The new-message answer above keeps
  // the number itself.
  history->nAt = xml_GetAttrIntValue(group, "at", 0) != 0 ? 1 : 0;
  if (const XmlNode* count = xml_GetChild(query, "gro-history")) history->nCount = AttrInt(count, "count");
  if (const XmlNode* list = xml_GetChild(query, "list")) {
    // One slot more than there are children, so an empty list still asks for one element rather
    // than none. If the allocation fails the loop is skipped and the rest of the record is
    // delivered.
    history->pItems = NWOS_GS_MessageInfo_New(static_cast<uint32_t>(list->child_count) + 1);
    if (history->pItems)
      ForEachChild(list, [&](XmlNode* child) {
        NWOS_GS_MessageInfo* message = ENR_GSProcessMessage2(proc, child);
        // A child that yields no message is skipped without using up a slot. With four children
        // and one unreadable, five slots are allocated, the first three are filled and nItemsNum
        // ends at 3. This counts on nItemsNum being 0 after allocation.
        if (!message) return;
        // The three steps depend on their order: the flag is set before the copy so that the
        // stored message carries it, and the temporary is freed last because the copy reads from
        // it.
        message->nHistory = 1;
        NWOS_GS_MessageInfo_Copy(&history->pItems[history->nItemsNum++], message);
        NWOS_GS_MessageInfo_Free(message);
      });
  }
  SetResult(REQUEST_OK, new CParam_GS_HistroyMsgInfo(history), true);
}

// Fills one slot that the caller has already allocated. A null group is logged and leaves the slot
// as it was. Missing owner, member or option elements are logged as well, but the remaining fields
// are still read, so one incomplete group does not spoil a search page.
void XML_GetGroupInfo(const XmlNode* group, NWOS_GS_GroupInfo* info) {
  if (!group) return Log("unkown_error", "XML_GetGroupInfo", "Node is null. ");
  if (!info) return Log("unkown_error", "XML_GetGroupInfo", "pGroup is null. ");
  info->pszId = AttrText(group, "id");
  info->pszCode = AttrText(group, "code");
  info->pszName = AttrText(group, "name", 1);
  info->pszTitle = DecodedChildText(group, "title", 1);
  info->pszNotice = DecodedChildText(group, "notice", 1);
  // The owner element supplies two fields: its text is the id, read here by child name, and its
  // name attribute is read below once the element is known to exist.
  info->pszOwner = DecodedChildText(group, "owner", 1);
  if (const XmlNode* owner = xml_GetChild(group, "owner"))
    info->pszOwnerName = AttrText(owner, "name", 1);
  else
    Log("client_debug", "XML_GetGroupInfo", "The group owner is not found");
  info->llCreateTime = IsoTimeOf(xml_GetChildText(group, "createtime"));
  if (const XmlNode* member = xml_GetChild(group, "member")) {
    info->nMemberCount = xml_GetAttrIntValue(member, "count", 0);
    info->nMemberLimit = xml_GetAttrIntValue(member, "limit", 0);
  } else {
    Log("client_debug", "XML_GetGroupInfo", "The group member is not found");
  }
  if (const XmlNode* option = xml_GetChild(group, "option")) {
    info->pszAuthOption = AttrText(option, "auth", 1);
    info->pszListOption = AttrText(option, "list");
  } else {
    Log("client_debug", "XML_GetGroupInfo", "The group option is not found");
  }
}

void CIqGSSearch::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!iq) return Log("unkown_error", "CIqGSSearch::IqResult", "Node is null. ");
  const char* type = xml_GetAttr(iq, "type");
  const XmlNode* query = xml_GetChild(iq, "query");
  // The type is judged before the query, so an error answer without a query is logged with its
  // type rather than as a missing query.
  if (!type) {
    Log("client_debug", "CIqGSSearch::IqResult", "IQ type is null");
    return IqError(iq, proc);
  }
  if (!TextIs(type, "result")) {
    Log("client_debug", "CIqGSSearch::IqResult", "IQ type is %s", type);
    return IqError(iq, proc);
  }
  if (!query) {
    Log("client_debug", "CIqGSSearch::IqResult", "IQ query is null");
    return IqError(iq, proc);
  }
  const XmlNode* groups = xml_GetChild(query, "groups");
  // No groups element counts as a successful search with a null payload. An element that is
  // present but empty gives a real list record with its page numbers instead.
  if (!groups) return SetResult(REQUEST_OK, nullptr, true);
  // The default of -1 makes a missing or negative number fail the same check below. Zero passes,
  // so total, page_count and current_page all at 0 give a valid empty list.
  const int32_t total = xml_GetAttrIntValue(groups, "total", -1);
  const int32_t pages = xml_GetAttrIntValue(groups, "page_count", -1);
  const int32_t current = xml_GetAttrIntValue(groups, "current_page", -1);
  if (total < 0 || pages < 0 || current < 0) {
    Log("client_debug", "CIqGSSearch::IqResult",
        "Groups number attr invalid : total = %d  page_count = %d  currept_page = %d", total, pages, current);
    return IqError(iq, proc);
  }
  NWOS_GS_GroupsList* list = NWOS_GS_GroupsList_New(1);
  if (!list) return;
  list->total = total;
  list->page_count = pages;
  list->current_page = current;
  if (groups->child_count > 0) {
    list->groups = NWOS_GS_GroupInfo_New(static_cast<uint32_t>(groups->child_count));
    if (list->groups) {
      // The count is set only once the array exists, so a failed allocation leaves the list
      // without a count that points at nothing.
      list->groups_count = static_cast<uint32_t>(groups->child_count);
      // Children are taken by position and not filtered by name, so slot i matches child i and the
      // count equals child_count, unlike in ReadNamedChildren.
      for (int32_t i = 0; i < groups->child_count; ++i) XML_GetGroupInfo(groups->children[i], &list->groups[i]);
    }
  }
  SetResult(REQUEST_OK, new CParam_GS_GroupsList(list), true);
}

namespace {

// The answer of CIqGroupFSDownloadFileByImageId (filetrans/FileRequestClasses.h).
void ReadGroupImageAnswer(CRequest& request, XmlNode* iq, CNetworkProc* proc) {
  const char* type = xml_GetAttr(iq, "type");
  // Besides the type, both addresses must be present, or the stanza goes to the error reader even
  // when its type is one that would otherwise be ignored.
  if (!type || !xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to")) return request.IqError(iq, proc);
  if (TextIs(type, "error")) return request.IqError(iq, proc);
  if (!TextIs(type, "result")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* action = xml_GetAttr(xml_GetChild(query, "action"), "type");
  const XmlNode* file = xml_GetChild(query, "file");
  // Size and hash are required whichever kind of download the server offers.
  const bool ft = AttrEquals(query, "xmlns", "eicms:ft") && file && xml_GetAttr(file, "size") &&
                  xml_GetAttr(file, "hash");
  const char* sid = xml_GetChildText(query, "sid");
  const XmlNode* host = xml_GetChild(query, "streamhost");
  // The action selects one of two sets of required fields, and since the two names differ at most
  // one of these flags can be true. A message file needs a non-empty sid and a streamhost with id,
  // host and port.
  const bool message = TextIsNoCase(action, "download_msg_file") && HasText(sid) && host &&
                       xml_GetAttr(host, "id") && xml_GetAttr(host, "host") && xml_GetAttr(host, "port");
  // For an image the sid merely has to be present and may be empty; fsid, host and token are
  // required as children of query, not as streamhost attributes.
  const bool image = TextIsNoCase(action, "download_img_file") && sid && xml_GetChildText(query, "fsid") &&
                     xml_GetChildText(query, "host") && xml_GetChildText(query, "token");
  if (!ft || (!message && !image)) return request.IqError(iq, proc);
  NWOS_FR_StartByImageIdInfo* info = NWOS_FR_StartByImageIdInfo_New(1);
  if (!info) return;
  NWOS_FR_StartInfo& start = info->stStartInfo;
  // The sender is optional and was not part of the checks above, so it is tested here.
  if (const XmlNode* sender = xml_GetChild(query, "sender")) {
    CopyNarrow(info->szSender, sender->text);
    CopyDecoded(info->szSenderName, xml_GetAttr(sender, "name"));
  }
  CopyNarrow(start.szSid, sid);
  info->llSize = Number64Of(xml_GetAttr(file, "size"));
  CopyNarrow(info->szHash, xml_GetAttr(file, "hash"));
  CopyNarrow(info->szImgId, xml_GetAttr(file, "imgid"));
  // At least one flag is true after the check above, so the else branch is the image case. The
  // host pointer may be used without a test here because the message flag required it.
  if (message) {
    start.nMode = 2;
    start.bRanged = NumberOf(xml_GetAttr(host, "ranged")) != 0 ? 1 : 0;
    CopyNarrow(start.stStreamHost.szId, xml_GetAttr(host, "id"));
    CopyNarrow(start.stStreamHost.szHost, xml_GetAttr(host, "host"));
    start.stStreamHost.nPort = AttrInt(host, "port");
  } else {
    // Image answers get mode 4 and are marked ranged without looking at the stanza, whereas a
    // message file takes the flag from its streamhost.
    start.nMode = 4;
    start.bRanged = 1;
    CopyNarrow(start.szFSid, xml_GetChildText(query, "fsid"));
    CopyNarrow(start.szHost, xml_GetChildText(query, "host"));
    CopyNarrow(start.szToken, xml_GetChildText(query, "token"));
  }
  request.SetResult(REQUEST_OK, new CParam_NWOS_FR_StartByImageIdInfo(info), true);
}

// The comma expression calls the setter and then yields true, so initialising this constant
// registers the reader during static initialisation. The value itself is not read; removing the
// line would drop the registration. The request class lives with the file transfer code and
// reaches this reader through the registered pointer.
const bool g_groupImageReaderRegistered = (FT_SetGroupImageAnswerReader(&ReadGroupImageAnswer), true);

}  // namespace

}  // namespace wirelane
