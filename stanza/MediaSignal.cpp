/*
 * Turns pushed media-signalling IQs into records for the engine's callback, reads the answers to
 * the client's own media requests, and writes replies that carry error codes. A pushed signal goes
 * through ENR_ProEicmsMediaSignal to the parser for its action, which fills a record and raises
 * it, or refuses the IQ. Answers to requests end in SetResult, with a code derived from the error
 * conditions in the XML. Replies addressed to the user's own JID skip the network and complete the
 * pending request in the local request list. The handlers are registered during static
 * initialization.
 */
#include "stanza/MediaSignal.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "stanza/RequestClasses.h"
#include "core/dispatch/RequestList.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"
#include "stanza/FolderShare.h"
#include "stanza/ReaderText.h"
#include "core/util/TextFit.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// The parsers refuse with these two codes. Both have a branch in ENR_ReplyMediaError; a new code
// needs one too, or the peer gets an empty error element.
constexpr int32_t kBadRequest = 309;
constexpr int32_t kFeatureNotImplemented = 302;

// Used to check answers. The replies below spell the same namespace out in their own text, so a
// change here has to be repeated there.
constexpr const char* kMediaXmlns = "eicms:media";

// Frees a record of type T when it goes out of scope unless released.
template <class T> struct RecordHolder {
  // Takes over a record that may be null. Pass holders by reference, as Raise does: a copy would
  // free the same record a second time.
  explicit RecordHolder(T* r) : record(r) {}
  ~RecordHolder() {
    if (record) records::RecordOps<T>::Free(record);
  }
  // Clears the pointer so the destructor leaves the record alone; from here on the caller is
  // responsible for it.
  T* release() {
    T* r = record;
    record = nullptr;
    return r;
  }
  T* record;
};

// The first rule whose condition child is present wins.
int32_t CodeOfConditions(const XmlNode* error) {
  // The order of these tests decides, not the order in the XML: an error holding both bad-request
  // and service-unavailable gives 300.
  auto has = [&](const char* name) { return xml_GetChild(error, name) != nullptr; };
  if (has("service-unavailable")) return 300;
  if (has("recipient-unavailable")) return 301;
  // The two media elements refine this condition: both together give 305, transport alone 304,
  // media alone 303, neither 302. ENR_ReplyMediaError writes the same combinations, so its codes
  // survive the round trip.
  if (has("feature-not-implemented")) {
    const bool media = has("unsupported-media");
    const bool transport = has("unsupported-transport");
    if (media && transport) return 305;
    if (transport) return 304;
    if (media) return 303;
    return 302;
  }
  // sid-inuse is tested before line-busy, so a conflict that names both is reported as 308.
  if (has("conflict")) {
    if (has("sid-inuse")) return 308;
    if (has("line-busy")) return 307;
    return 306;
  }
  if (has("bad-request")) return 309;
  // Reached when line-busy stands without a conflict element, which is how InitiateErrorOf writes
  // it.
  if (has("line-busy")) return 307;
  if (has("unsupported-media")) return 304;
  if (has("cancel")) return 310;
  if (has("version-unmatched")) return 311;
  if (has("member-over-limit")) return 314;
  if (has("item-not-found")) return 319;
  if (has("share-node-not-found")) return 320;
  if (has("share-dir-not-found")) return 321;
  if (has("share-file-not-found")) return 322;
  if (has("not-allowed")) return 323;
  // An error element with no known condition ends up the same as an answer without an error
  // element.
  return REQUEST_NO_ERROR_INFO;
}

// The members every signal record opens with.
template <class T> void ReadSignalHeader(T& record, const XmlNode* iq, const XmlNode* signal, bool sidInHeader) {
  CopyDecoded(record.szId, xml_GetAttr(iq, "id"));
  const char* from = xml_GetAttr(iq, "from");
  PALA_StripJidW1(from, record.szPeerJid, 100);
  PALA_StripLoginResourceW(from, record.szPeerResource, 100);
  // Session-initiate passes false because ReadSessionInitiate stores its sid in the nested session
  // record instead.
  if (sidInHeader) CopyDecoded(record.szSid, xml_GetAttr(signal, "sid"));
  // Anything but a sender of type "host" counts as 0.
  record.wSenderType = AttrEquals(xml_GetChild(signal, "sender"), "type", "host") ? 1 : 0;
}

// Both pointers refer into the caller's IQ tree and own nothing. The signal may be null when
// complete is false, so the parsers test complete before they touch it.
struct SignalParts {
  XmlNode* iq;
  XmlNode* signal;
  bool complete;  // from, to and sid present
};

SignalParts SignalOf(XmlNode* iq) {
  XmlNode* signal = xml_GetChild(xml_GetChild(iq, "query"), "signal");
  // The signal is tested before its sid is read. The IQ's id is not part of the test: a signal
  // without one is still parsed and raised, but Refuse cannot answer it.
  const bool complete = xml_GetAttr(iq, "from") && xml_GetAttr(iq, "to") && signal && xml_GetAttr(signal, "sid");
  return {iq, signal, complete};
}

// A refused signal: the peer hears why, unless the IQ lacks what an answer needs.
void Refuse(const XmlNode* iq, int32_t code, CNetworkProc* proc) {
  const char* from = xml_GetAttr(iq, "from");
  const char* to = xml_GetAttr(iq, "to");
  const char* id = xml_GetAttr(iq, "id");
  if (!from || !to || !id) return;
  // The addresses swap roles: the sender of the refused IQ becomes the recipient, and its "to"
  // becomes the sender of the answer. Detail 0 adds no media-specific element.
  ENR_ReplyMediaError(from, id, code, to, 0, proc);
}

// The record is only lent to the callback. The holder keeps it and frees it when the calling
// parser returns, so the pointer must not be used after that.
template <class T> void Raise(CNetworkProc* proc, int32_t kind, RecordHolder<T>& holder) {
  APF_CallbackHandler(proc, kind, REQUEST_OK, nullptr, holder.record, nullptr);
}

// The user's JID and the local completion of self-addressed answers: the engine's object
// with a user record, whose names are read through it.
CEIMNetworkProc* UserOf(CNetworkProc* proc) {
  // A null proc, an object of another class and a missing user record all give null, so callers
  // have one case to test.
  auto* eim = dynamic_cast<CEIMNetworkProc*>(proc);
  return eim && eim->GetLoginInfo() ? eim : nullptr;
}

void Send(CNetworkProc* proc, const std::string& text) { proc->WritePackage(text.c_str(), ELEMENT_STANZA); }

// --- session-initiate -----------------------------------------------------------------

bool ReadAudio(const XmlNode* description, NWOS_Media_MDFAudioType& audio) {
  // Nothing is written until the payload's id and name are known to be there, so a false return
  // leaves the record untouched.
  const XmlNode* payload = xml_GetChild(description, "payload-type");
  if (!payload || !xml_GetAttr(payload, "id") || !xml_GetAttr(payload, "name")) return false;
  audio.nPayloadType = NumberOf(xml_GetAttr(payload, "id"));
  CopyDecoded(audio.szName, xml_GetAttr(payload, "name"));
  // Rate and channels are optional; when absent, the fields keep the values the new record came
  // with.
  if (const char* rate = xml_GetAttr(payload, "rate")) audio.llRate = NumberOf(rate);
  if (const char* channels = xml_GetAttr(payload, "channels")) audio.nChannels = NumberOf(channels);
  return true;
}

// Follows the same rule as ReadAudio: id and name are required and the rest is optional.
bool ReadVideo(const XmlNode* description, NWOS_Media_MDFVideoType& video) {
  const XmlNode* payload = xml_GetChild(description, "payload-type");
  if (!payload || !xml_GetAttr(payload, "id") || !xml_GetAttr(payload, "name")) return false;
  video.nPayloadType = NumberOf(xml_GetAttr(payload, "id"));
  CopyDecoded(video.szName, xml_GetAttr(payload, "name"));
  struct Field {
    const char* name;
    int32_t* member;
  };
  // Pairs each optional numeric attribute with its member, so one loop can skip those that are
  // absent. A further number needs just a new entry here.
  const Field fields[] = {{"channels", &video.nChannels}, {"layer", &video.nLayer}, {"height", &video.nHeight},
                          {"width", &video.nWidth},       {"x", &video.nX},         {"y", &video.nY}};
  for (const Field& f : fields)
    if (const char* text = xml_GetAttr(payload, f.name)) *f.member = NumberOf(text);
  // Kept out of the table because it is read as a flag through AttrFlag and not as a number.
  if (xml_GetAttr(payload, "transparent")) video.nTransparent = AttrFlag(payload, "transparent");
  return true;
}


// A child's text when present and not empty.
const char* NonEmptyChildText(const XmlNode* node, const char* name) {
  // Folds an absent child and an empty one into null, so callers treat both as not given.
  const char* text = xml_GetChildText(node, name);
  return HasText(text) ? text : nullptr;
}

bool ReadFileTransfer(const XmlNode* description, NWOS_Media_MDFFTType& ft) {
  const XmlNode* file = xml_GetChild(description, "file");
  // Name, size and hash must be present before anything is stored; without one of them the offer
  // is refused as a bad request.
  if (!file || !xml_GetAttr(file, "name") || !xml_GetAttr(file, "size") || !xml_GetAttr(file, "hash")) return false;
  ft.cFileName = DecodedText(xml_GetAttr(file, "name"));
  ft.llSize = Number64Of(xml_GetAttr(file, "size"));
  CopyDecoded(ft.szHash, xml_GetAttr(file, "hash"));
  // An absent date leaves the field alone instead of handing null to the time parser.
  if (const char* date = xml_GetAttr(file, "date")) ft.llDate = IsoTimeOf(date);
  ft.nDir = AttrFlag(file, "dir");
  ft.nRanged = AttrFlag(file, "ranged");
  ft.nEncrypt = AttrFlag(file, "encrypt");
  if (const char* num = xml_GetAttr(file, "num")) ft.nNum = NumberOf(num);
  if (const char* created = NonEmptyChildText(description, "createtime")) ft.llCreateTime = IsoTimeOf(created);
  // A missing or empty element reaches DecodedText as null, here and for the other optional texts
  // below.
  ft.cTaskId = DecodedText(NonEmptyChildText(description, "task_id"));
  ft.cTos = DecodedText(NonEmptyChildText(description, "tos"));
  // The name is taken only along with an ID: a "from" element without text leaves both fields as
  // they were, even if it has a name attribute.
  if (const XmlNode* from = xml_GetChild(description, "from"); from && HasText(from->text)) {
    ft.cFromID = DecodedText(from->text);
    ft.cFromName = DecodedText(xml_GetAttr(from, "name"));
  }
  ft.cDesc = DecodedText(NonEmptyChildText(description, "text"));
  return true;
}

// 0 read; otherwise the code to refuse with.
int32_t ReadFolderShare(const XmlNode* description, NWOS_Media_MDFFShareType& share) {
  const XmlNode* action = xml_GetChild(description, "action");
  // The order of checks picks the code: no action at all is a bad request (309), while an action
  // other than "download" is well formed but not supported (302).
  if (!action) return kBadRequest;
  if (!AttrEquals(action, "type", "download")) return kFeatureNotImplemented;
  const char* task = NonEmptyChildText(description, "task_id");
  const char* node = NonEmptyChildText(description, "node");
  const char* dir = NonEmptyChildText(description, "share_dir");
  // All required parts are checked before the first field is stored, so a refused share leaves the
  // record as it was.
  if (!task || !node || !dir) return kBadRequest;
  const XmlNode* file = xml_GetChild(description, "file");
  if (!file) return kBadRequest;
  share.cTaskId = DecodedText(task);
  share.cNodeID = DecodedText(node);
  share.cShare_dir = DecodedText(dir);
  // Unlike in a file transfer, the file element itself is required here but its name is not.
  share.cFileName = DecodedText(xml_GetAttr(file, "name"));
  share.nDir = AttrFlag(file, "dir");
  share.nEncrypt = AttrFlag(file, "encrypt");
  return 0;
}

// "width,height" into two numbers, only when the comma is there.
void ReadPair(const char* text, int32_t& first, int32_t& second) {
  if (!text) return;
  const char* comma = std::strchr(text, ',');
  if (!comma) return;
  // The whole text is passed, so NumberOf has to stop at the comma: "1024,768" gives 1024 and 768.
  // A text without a comma, such as "1024", has already returned with both numbers unchanged.
  first = NumberOf(text);
  second = NumberOf(comma + 1);
}

// Without a subject text the field keeps its content.
template <size_t N> void ReadSubject(const XmlNode* parent, WCHAR (&subject)[N]) {
  if (const char* text = NonEmptyChildText(parent, "subject")) CopyDecoded(subject, text);
}

bool ReadRemoteControl(const XmlNode* description, NWOS_Media_MDFREType& rch) {
  const XmlNode* desktop = xml_GetChild(description, "desktop");
  // The desktop element is the one required part; resolution, pixel and subject may be missing
  // without a refusal.
  if (!desktop) return false;
  ReadPair(xml_GetAttr(desktop, "resolution"), rch.nResolution1, rch.nResolution2);
  if (const char* pixel = xml_GetAttr(desktop, "pixel")) rch.nPixel = NumberOf(pixel);
  rch.nEncrypt = AttrFlag(desktop, "encrypt");
  ReadSubject(description, rch.szSubject);
  return true;
}

bool ReadWhiteboard(const XmlNode* description, NWOS_Media_MDFWBDType& board) {
  const XmlNode* element = xml_GetChild(description, "board");
  // As with remote control, just the element itself is required, and a size without a comma is
  // ignored.
  if (!element) return false;
  ReadPair(xml_GetAttr(element, "size"), board.nSize1, board.nSize2);
  if (const char* mode = xml_GetAttr(element, "mode")) board.nMode = NumberOf(mode);
  board.nEncrypt = AttrFlag(element, "encrypt");
  ReadSubject(description, board.szSubject);
  return true;
}

// Conference members of an element's "item" children: id and JID.
NWOS_Media_ConferenceMembers* ReadMembers(const XmlNode* parent, const char* childName) {
  // A null parent is accepted, so the caller can pass a lookup result directly. No children means
  // no list at all, not an empty one.
  if (!parent || parent->child_count <= 0) return nullptr;
  NWOS_Media_ConferenceMembers* members = NWOS_Media_ConferenceMembers_New(1);
  if (!members) return nullptr;
  // Sized for every child, whatever its name. The fill loop takes at most one slot per child and
  // so cannot run past the end.
  members->pItems = NWOS_Media_ConferenceMember_New(static_cast<uint32_t>(parent->child_count));
  // If the entries cannot be allocated, the list is still returned, without entries, and the
  // signal goes on.
  if (!members->pItems) return members;
  uint32_t filled = 0;
  ForEachChild(parent, [&](XmlNode* child) {
    // Children with another name or without text use no slot. With "item", "note", "item" among
    // the children, three slots are allocated and two are filled.
    if (!TextIsNoCase(child->name, childName) || !child->text) return;
    NWOS_Media_ConferenceMember& item = members->pItems[filled++];
    // The id is cut to 16 bits, so 65537 would be stored as 1.
    item.wId = static_cast<uint16_t>(NumberOf(xml_GetAttr(child, "id")));
    CopyDecoded(item.szJid, child->text);
  });
  // Only the filled entries count: other children would read as members without a JID.
  members->nItemsNum = filled;
  return members;
}

// Returns 0 when read, otherwise the code to refuse with. A refusal can come after some fields are
// filled, so the caller must drop the record and not raise it.
int32_t ReadSessionInitiate(const XmlNode* iq, const XmlNode* signal, NWOS_Media_StartSessionInfo& info) {
  NWOS_Media_SessionInfo& session = info.stSessionInfo;
  NWOS_Media_Description& description = session.stDescription;
  CopyDecoded(session.szSid, xml_GetAttr(signal, "sid"));
  CopyDecoded(description.szVer, xml_GetAttr(signal, "ver"));
  (void)iq;

  // The transport is optional here, but if one is given it must be rtp-ice. ReadTransport, used
  // for the later transport signals, accepts two more kinds.
  if (const XmlNode* transport = xml_GetChild(signal, "transport");
      transport && !AttrEquals(transport, "xmlns", "eicms:media:tm:rtp-ice"))
    return kBadRequest;

  // A conference is optional. Its data is split: initiator and room go into the session record,
  // host and members into the conference record.
  if (const XmlNode* conference = xml_GetChild(signal, "conference")) {
    info.pConference = NWOS_Media_Conference_New(1);
    if (!info.pConference) return kBadRequest;
    CopyDecoded(session.szInitiator, xml_GetChildText(conference, "initiator"));
    CopyDecoded(session.szRoomId, xml_GetChildText(conference, "roomid"));
    info.pConference->pszHost = DecodedText(xml_GetChildText(conference, "host"));
    info.pConference->pMembers = ReadMembers(xml_GetChild(conference, "member"), "item");
  }

  // The medium: audio (with video when both are described), else the first other one.
  const XmlNode* audio = nullptr;
  // Kept apart from audio because video counts only alongside it. Video alone leaves both audio
  // and other null and ends in the bad request at the bottom.
  const XmlNode* video = nullptr;
  const XmlNode* other = nullptr;
  // The scan stops at the first description that is neither audio nor video. File transfer
  // followed by audio is thus read as a file transfer, but audio followed by file transfer as
  // audio, since audio is tested first below.
  for (int32_t i = 0; i < signal->child_count && !other; ++i) {
    const XmlNode* child = signal->children[i];
    if (!TextIsNoCase(child->name, "description")) continue;
    const char* xmlns = xml_GetAttr(child, "xmlns");
    // A description without a namespace refuses the whole signal, even if a usable one came before
    // it.
    if (!xmlns) return kBadRequest;
    if (TextIs(xmlns, "eicms:media:mdf:audio"))
      audio = child;
    else if (TextIs(xmlns, "eicms:media:mdf:video"))
      video = child;
    else
      other = child;
  }
  if (audio) {
    // The type values are separate powers of two: 1 audio, 2 audio with video, 4 file transfer, 8
    // folder share, 16 remote control, 32 whiteboard. The type tells which of the description's
    // pointers is filled.
    description.nType = video ? 2 : 1;
    description.pAudio = NWOS_Media_MDFAudioType_New(1);
    if (!description.pAudio || !ReadAudio(audio, *description.pAudio)) return kBadRequest;
    if (video) {
      description.pVideo = NWOS_Media_MDFVideoType_New(1);
      // A faulty video part refuses the call as a whole; it does not fall back to audio.
      if (!description.pVideo || !ReadVideo(video, *description.pVideo)) return kBadRequest;
    }
    return 0;
  }
  // No other description leaves this null, and the code falls through to the final refusal.
  const char* xmlns = other ? xml_GetAttr(other, "xmlns") : nullptr;
  if (TextIs(xmlns, "eicms:media:mdf:ft")) {
    description.nType = 4;
    description.pFT = NWOS_Media_MDFFTType_New(1);
    return description.pFT && ReadFileTransfer(other, *description.pFT) ? 0 : kBadRequest;
  }
  if (TextIs(xmlns, "eicms:media:mdf:rch")) {
    description.nType = 16;
    description.pRE = NWOS_Media_MDFREType_New(1);
    return description.pRE && ReadRemoteControl(other, *description.pRE) ? 0 : kBadRequest;
  }
  if (TextIs(xmlns, "eicms:media:mdf:wbd")) {
    description.nType = 32;
    description.pWBD = NWOS_Media_MDFWBDType_New(1);
    return description.pWBD && ReadWhiteboard(other, *description.pWBD) ? 0 : kBadRequest;
  }
  if (TextIs(xmlns, "eicms:media:mdf:fshare")) {
    description.nType = 8;
    description.pFShare = NWOS_Media_MDFFShareType_New(1);
    // This reader returns its own code instead of a bool, because an unsupported action must be
    // told apart from a malformed one.
    return description.pFShare ? ReadFolderShare(other, *description.pFShare) : kBadRequest;
  }
  return kBadRequest;
}

// --- tm-info, tm-accept -----------------------------------------------------------------

bool ReadTransport(const XmlNode* signal, NWOS_Media_TransportInfo& info) {
  const XmlNode* transport = xml_GetChild(signal, "transport");
  if (!transport) return false;
  // The namespace selects the transport number, and an unknown or missing one fails. The parser
  // then refuses the signal as a bad request.
  const char* xmlns = xml_GetAttr(transport, "xmlns");
  if (TextIs(xmlns, "eicms:media:tm:rtp-ice"))
    info.nTransport = 3;
  else if (TextIs(xmlns, "eicms:media:tm:raw-udp"))
    info.nTransport = 2;
  else if (TextIs(xmlns, "eicms:media:tm:tcp"))
    info.nTransport = 1;
  else
    return false;
  const XmlNode* candidate = xml_GetChild(transport, "candidate");
  // Name, address and port are the least a candidate needs. The remaining attributes are copied
  // without a check for their presence.
  if (!candidate || !xml_GetAttr(candidate, "name") || !xml_GetAttr(candidate, "ip") ||
      !xml_GetAttr(candidate, "port"))
    return false;
  NWOS_Media_CandidateInfo& c = info.stCandidate;
  CopyDecoded(c.szName, xml_GetAttr(candidate, "name"));
  CopyDecoded(c.szIp, xml_GetAttr(candidate, "ip"));
  c.nPort = NumberOf(xml_GetAttr(candidate, "port"));
  CopyDecoded(c.szProtocol, xml_GetAttr(candidate, "protocol"));
  CopyDecoded(c.szPreference, xml_GetAttr(candidate, "preference"));
  CopyDecoded(c.szType, xml_GetAttr(candidate, "type"));
  CopyDecoded(c.szAuth, xml_GetAttr(candidate, "auth"));
  const char* purpose = xml_GetAttr(candidate, "purpose");
  // Only "provide" gives 1; other values and a missing purpose give 0.
  c.nPurpose = TextIs(purpose, "provide") ? 1 : 0;
  CopyDecoded(c.szUsername, xml_GetAttr(candidate, "username"));
  CopyDecoded(c.szPassword, xml_GetAttr(candidate, "password"));
  return true;
}

// Shared by tm-info and tm-accept, which have the same content and differ only in the callback
// kind passed in.
void ParseTransport(XmlNode* iq, CNetworkProc* proc, int32_t kind) {
  const SignalParts parts = SignalOf(iq);
  if (!parts.complete) return Refuse(iq, kBadRequest, proc);
  RecordHolder<NWOS_Media_TransportInfo> info(NWOS_Media_TransportInfo_New(1));
  // Without memory for the record the signal is dropped, and the peer gets no answer.
  if (!info.record) return;
  ReadSignalHeader(*info.record, iq, parts.signal, true);
  if (!ReadTransport(parts.signal, *info.record)) return Refuse(iq, kBadRequest, proc);
  Raise(proc, kind, info);
}

// For signals whose content ends with the common header. T must have a RecordOps specialization
// and the fields ReadSignalHeader writes.
template <class T> void ParseHeaderOnly(XmlNode* iq, CNetworkProc* proc, int32_t kind) {
  const SignalParts parts = SignalOf(iq);
  if (!parts.complete) return Refuse(iq, kBadRequest, proc);
  RecordHolder<T> record(records::RecordOps<T>::New(1));
  if (!record.record) return;
  ReadSignalHeader(*record.record, iq, parts.signal, true);
  Raise(proc, kind, record);
}

// --- session-info -----------------------------------------------------------------------

// 0 raised; otherwise the code to refuse with.
int32_t ReadConference(XmlNode* iq, const XmlNode* signal, const XmlNode* conference, CNetworkProc* proc) {
  const char* type = xml_GetAttr(conference, "type");
  RecordHolder<NWOS_Media_CFMemberAction> action(NWOS_Media_CFMemberAction_New(1));
  if (!action.record) return kFeatureNotImplemented;
  NWOS_Media_CFMemberAction& a = *action.record;
  ReadSignalHeader(a, iq, signal, true);
  uint32_t filled = 0;
  // Guards the conversion to unsigned: a child count of zero or less becomes 0 slots, and the
  // allocation is skipped.
  const uint32_t slots = conference->child_count > 0 ? static_cast<uint32_t>(conference->child_count) : 0;
  if (TextIsNoCase(type, "invite")) {
    a.nAction = 3;
    a.pInviteUsers = NWOS_Media_InviteUsers_New(1);
    if (a.pInviteUsers && slots) {
      a.pInviteUsers->pItems = NWOS_Media_InviteUser_New(slots);
      if (a.pInviteUsers->pItems)
        ForEachChild(conference, [&](XmlNode* child) {
          // Other children are passed over without using a slot, so filled ends as the number of
          // invited users and not the number of children.
          if (TextIsNoCase(child->name, "user")) CopyDecoded(a.pInviteUsers->pItems[filled++].szJid, child->text);
        });
    }
    if (a.pInviteUsers) a.pInviteUsers->nItemsNum = filled;
  } else if (TextIsNoCase(type, "new-member") || TextIsNoCase(type, "online")) {
    const bool newMember = TextIsNoCase(type, "new-member");
    // The two types nest differently: "new-member" lists "item" elements inside a "member" child,
    // while "online" has "user" elements directly under the conference.
    const XmlNode* list = newMember ? xml_GetChild(conference, "member") : conference;
    if (!list) return kFeatureNotImplemented;
    a.nAction = newMember ? 4 : 1;
    const char* childName = newMember ? "item" : "user";
    a.pMembers = NWOS_Media_ConferenceMembers_New(1);
    const uint32_t count = list->child_count > 0 ? static_cast<uint32_t>(list->child_count) : 0;
    if (a.pMembers && count) {
      a.pMembers->pItems = NWOS_Media_ConferenceMember_New(count);
      if (a.pMembers->pItems)
        ForEachChild(list, [&](XmlNode* child) {
          if (!TextIsNoCase(child->name, childName)) return;
          NWOS_Media_ConferenceMember& item = a.pMembers->pItems[filled++];
          item.wId = static_cast<uint16_t>(NumberOf(xml_GetAttr(child, "id")));
          CopyDecoded(item.szJid, child->text);
        });
    }
    // The count is set after the loop from what was filled. Using the number of slots would expose
    // blank entries to the receiver.
    if (a.pMembers) a.pMembers->nItemsNum = filled;
  } else if (TextIsNoCase(type, "offline")) {
    // The action numbers are 1 online, 2 offline, 3 invite and 4 new member. Each type fills its
    // own list: members for online and new member, offlines here, invited users for invite.
    a.nAction = 2;
    a.pOfflines = NWOS_Media_CFMemberOfflines_New(1);
    if (a.pOfflines && slots) {
      a.pOfflines->pItems = NWOS_Media_CFMemberOffline_New(slots);
      if (a.pOfflines->pItems)
        ForEachChild(conference, [&](XmlNode* child) {
          if (!TextIsNoCase(child->name, "user")) return;
          NWOS_Media_CFMemberOffline& item = a.pOfflines->pItems[filled++];
          item.nReason = NumberOf(xml_GetAttr(child, "reason"));
          CopyDecoded(item.szJid, child->text);
        });
    }
    if (a.pOfflines) a.pOfflines->nItemsNum = filled;
  } else {
    return kFeatureNotImplemented;
  }
  // A member signal that names nobody is refused and not raised. A list that could not be
  // allocated also ends here, because filled is still 0.
  if (filled == 0) return kFeatureNotImplemented;
  // Once raised, the result must be 0: any other value makes ENR_ParseSessionInfo send a refusal
  // as well.
  Raise(proc, MEDIA_CF_RECVMEMBER_INFO, action);
  return 0;
}

// The answers' common parts: user information, self test and local completion.
struct ReplyContext {
  // Borrowed from the connection object, and not null once PrepareReply has returned true.
  CEIMNetworkProc* user;
  bool self;
  int32_t localId;  // the pending request a self-addressed answer completes, or -1
};

// Fills the context and returns false when there is no connection or no logged-in user; the reply
// functions then do nothing.
bool PrepareReply(const char* to, const char* iqId, CNetworkProc* proc, ReplyContext& context) {
  if (!proc) return false;
  context.user = UserOf(proc);
  if (!context.user) return false;
  context.self = NWO_IsSelfAddressed(to, proc);
  // The IQ id is mapped to a local request only for self-addressed replies; for others it belongs
  // to the peer's numbering.
  context.localId = context.self ? NWO_RequestIdOf(iqId) : -1;
  return true;
}

// The result is copied into a std::string before the temporary encoder, which owns the characters,
// is destroyed.
std::string Esc(const char* text) { return CXMLEncodeStringA(text).c_str(); }

// The capacity bounds the view of the fixed-size field, so callers must pass the field's own
// length.
std::string NarrowOf(const WCHAR* text, size_t capacity) {
  return qv::Utf16ToUtf8(WideFieldView(text, capacity));
}

}  // namespace

// Looks for the error directly under the given element. The caller therefore chooses the level:
// the IQ for a stanza error, the signal for an error inside a result.
int32_t MediaErrorCode(const XmlNode* element) {
  const XmlNode* error = xml_GetChild(element, "error");
  return error ? CodeOfConditions(error) : REQUEST_NO_ERROR_INFO;
}

bool NWO_IsSelfAddressed(const char* to, CNetworkProc* proc) {
  CEIMNetworkProc* user = UserOf(proc);
  if (!to || !user) return false;
  const char* slash = std::strchr(to, '/');
  // The resource after the first slash is dropped, so "a@b/pc" is compared as "a@b". Any of the
  // user's own resources counts as self, and the comparison is exact, including case.
  const std::string jid = slash ? std::string(to, slash) : std::string(to);
  return jid == user->UserJidUtf8();
}

// --- answers of the requests ------------------------------------------------------------

void CIqMedia::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // An answer without a type is handled as an error. One of another type returns without a result,
  // so the request stays pending.
  switch (AnswerTypeOf(iq)) {
    case AnswerType::Missing:
    case AnswerType::Error: IqError(iq, proc); return;
    case AnswerType::Other: return;
    case AnswerType::Result: break;
  }
  XmlNode* signal = xml_GetChild(xml_GetChild(iq, "query"), "signal");
  // An IQ of type "result" can still carry a refusal inside the signal, which is the form
  // SignalAnswer writes. The signal is passed on so that MediaErrorCode finds the error child
  // under it.
  if (signal && xml_GetChild(signal, "error")) {
    IqError(signal, proc);
    return;
  }
  SetResult(REQUEST_OK, nullptr, true);
}

void CIqMedia::IqError(XmlNode* element, CNetworkProc*) { SetResult(MediaErrorCode(element), nullptr, true); }

void CIqMediaStartSession::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const AnswerType type = AnswerTypeOf(iq);
  if (type == AnswerType::Missing) return IqError(iq, proc);
  XmlNode* query = xml_GetChild(iq, "query");
  // The namespace is checked before the type is looked at further, so a foreign query counts as an
  // error whatever the type. A missing query is let through.
  if (query && !AttrEquals(query, "xmlns", kMediaXmlns)) return IqError(iq, proc);
  if (type == AnswerType::Error) return IqError(iq, proc);
  if (type == AnswerType::Other) return;

  RecordHolder<NWOS_Media_StartSessionRes> res(NWOS_Media_StartSessionRes_New(1));
  if (!res.record) return;
  PALA_StripJidW1(xml_GetAttr(iq, "from"), res.record->szFrom, 100);
  // The stanza id is rebuilt from the prefix and this request's number, not read from the answer:
  // request 42 gives the prefix followed by 42.
  CopyWideFit(res.record->szId, NWO_GetStanzaIdPrefixW() + qv::Utf8ToUtf16(std::to_string(id)));

  if (XmlNode* signal = xml_GetChild(query, "signal")) {
    if (!AttrEquals(signal, "action", "session-initiate")) return IqError(iq, proc);
    if (XmlNode* error = xml_GetChild(signal, "error")) {
      // A version mismatch tells the peer's version back; any other error is a code.
      if (!xml_GetChild(error, "version-unmatched")) return IqError(signal, proc);
      const char* ver = xml_GetAttr(signal, "ver");
      CParam_MediaStartRes* carrier = nullptr;
      // With a version in the answer, the record travels along with ver and sid filled in. Without
      // one the carrier is empty, so a receiver of 311 must expect a null record.
      if (HasText(ver)) {
        NWOS_Media_StartSessionRes& r = *res.record;
        // The id set above is blanked for this case, while the sender's address stays.
        r.szId[0] = 0;
        CopyDecoded(r.szVer, ver);
        CopyDecoded(r.szSid, xml_GetAttr(signal, "sid"));
        carrier = new CParam_MediaStartRes(res.release());
      } else {
        carrier = new CParam_MediaStartRes(nullptr);
      }
      SetResult(311, carrier, true);
      return;
    }
    CopyDecoded(res.record->szSid, xml_GetAttr(signal, "sid"));
    NWOS_Media_StartResDescription& start = res.record->stDescription;
    const XmlNode* description = xml_GetChild(signal, "description");
    const char* xmlns = xml_GetAttr(description, "xmlns");
    const XmlNode* file = xml_GetChild(description, "file");
    if (TextIs(xmlns, "eicms:media:mdf:ft") && file) {
      start.nType = 4;
      start.pFTResult = NWOS_Media_FTStartIQResult_New(1);
      if (start.pFTResult) {
        // The sid is repeated in the nested result, copied from the outer record where it has just
        // been decoded. The folder share branch does the same.
        CopyWideFit(start.pFTResult->szSid, WideFieldView(res.record->szSid));
        start.pFTResult->nDone = AttrFlag(file, "done");
      }
    } else if (TextIs(xmlns, "eicms:media:mdf:fshare") && file &&
               AttrEquals(xml_GetChild(description, "action"), "type", "download")) {
      start.nType = 8;
      start.pFShareResult = NWOS_Media_FShareStartIQResult_New(1);
      if (NWOS_Media_FShareStartIQResult* share = start.pFShareResult) {
        CopyWideFit(share->szSid, WideFieldView(res.record->szSid));
        CopyDecoded(share->szFileName, xml_GetAttr(file, "name"));
        // Each optional attribute is tested first, so an absent one keeps the value the new record
        // came with.
        if (xml_GetAttr(file, "dir")) share->nDir = AttrFlag(file, "dir");
        if (xml_GetAttr(file, "encrypt")) share->nEncrypt = AttrFlag(file, "encrypt");
        if (const char* size = xml_GetAttr(file, "size")) share->llSize = Number64Of(size);
        if (const char* date = xml_GetAttr(file, "date")) share->llDate = IsoTimeOf(date);
        CopyDecoded(share->szHash, xml_GetAttr(file, "hash"));
      }
    }
  }
  // An answer without a signal, or with another kind of description, still succeeds; its
  // description is simply left unfilled. The carrier takes the record, so the holder no longer
  // frees it.
  SetResult(REQUEST_OK, new CParam_MediaStartRes(res.release()), true);
}

void CIqMediaOpenRelay::IqResult(XmlNode* iq, CNetworkProc* proc) {
  switch (AnswerTypeOf(iq)) {
    case AnswerType::Missing:
    case AnswerType::Error: IqError(iq, proc); return;
    case AnswerType::Other: return;
    case AnswerType::Result: break;
  }
  RecordHolder<NWOS_Media_RelayChannelInfo> relay(NWOS_Media_RelayChannelInfo_New(1));
  if (!relay.record) return;
  // An answer without a query completes as a success with an unfilled record. A query in another
  // namespace is treated as an error.
  if (XmlNode* query = xml_GetChild(iq, "query")) {
    if (!AttrEquals(query, "xmlns", "eicms:relay")) return IqError(iq, proc);
    NWOS_Media_RelayChannelInfo& r = *relay.record;
    CopyDecoded(r.szSid, xml_GetChildText(query, "sid"));
    if (const XmlNode* server = xml_GetChild(query, "server")) {
      CopyDecoded(r.szHost, xml_GetAttr(server, "host"));
      // The port is cut to 16 bits, and stays as created when the attribute is missing.
      if (const char* port = xml_GetAttr(server, "port")) r.wPort = static_cast<uint16_t>(NumberOf(port));
      CopyDecoded(r.szProto, xml_GetAttr(server, "proto"));
    }
    CopyDecoded(r.szAuth, xml_GetChildText(query, "auth"));
  }
  SetResult(REQUEST_OK, new CParam_NWOS_Media_RelayChannelInfo(relay.release()), true);
}

// --- pushed signals ----------------------------------------------------------------------

void ENR_ProEicmsMediaSignal(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* signal = xml_GetChild(xml_GetChild(iq, "query"), "signal");
  const char* action = xml_GetAttr(signal, "action");
  // A signal without an action is dropped with no answer, and so is one whose action matches no
  // route below.
  if (!action) return;
  struct Route {
    const char* action;
    void (*parse)(XmlNode*, CNetworkProc*);
  };
  // Every parser has the same signature, so supporting another action takes one entry here. The
  // comparison is exact, including case.
  static constexpr Route kRoutes[] = {
      {"session-initiate", ENR_ParseSessionInitiate},   {"tm-info", ENR_ParseTMInfo},
      {"tm-accept", ENR_ParseTMAccept},                 {"session-accept", ENR_ParseSessionAccept},
      {"session-terminate", ENR_ParseSessionTerminate}, {"session-completed", ENR_ParseSessionCompleted},
      {"session-info", ENR_ParseSessionInfo},
  };
  for (const Route& route : kRoutes)
    if (std::strcmp(action, route.action) == 0) return route.parse(iq, proc);
}

void ENR_ParseSessionInitiate(XmlNode* iq, CNetworkProc* proc) {
  const SignalParts parts = SignalOf(iq);
  if (!parts.complete) return Refuse(iq, kBadRequest, proc);
  RecordHolder<NWOS_Media_StartSessionInfo> info(NWOS_Media_StartSessionInfo_New(1));
  if (!info.record) return;
  ReadSignalHeader(*info.record, iq, parts.signal, false);
  // Any code but 0 refuses the signal, and the partly filled record is freed by the holder without
  // being raised.
  if (const int32_t code = ReadSessionInitiate(iq, parts.signal, *info.record)) return Refuse(iq, code, proc);
  Raise(proc, MEDIA_RECVSTARTSESSION, info);
}

void ENR_ParseTMInfo(XmlNode* iq, CNetworkProc* proc) { ParseTransport(iq, proc, MEDIA_RECVTMNEGO); }
void ENR_ParseTMAccept(XmlNode* iq, CNetworkProc* proc) { ParseTransport(iq, proc, MEDIA_RECVACTIVECHANNEL); }
void ENR_ParseSessionAccept(XmlNode* iq, CNetworkProc* proc) {
  ParseHeaderOnly<NWOS_Media_AcceptSession>(iq, proc, MEDIA_RECVACCEPTSESSION);
}
void ENR_ParseSessionCompleted(XmlNode* iq, CNetworkProc* proc) {
  ParseHeaderOnly<NWOS_Media_TransCompleted>(iq, proc, MEDIA_RECVTRANSCOMPLETED);
}

void ENR_ParseSessionTerminate(XmlNode* iq, CNetworkProc* proc) {
  const SignalParts parts = SignalOf(iq);
  if (!parts.complete) return Refuse(iq, kBadRequest, proc);
  const XmlNode* reason = xml_GetChild(parts.signal, "reason");
  // A reason with text is required, and it is checked before a record is created.
  if (!reason || !HasText(reason->text)) return Refuse(iq, kBadRequest, proc);
  // The position in this list is the value stored in bReason: "decline" is 0, "exit" 2, "close" 5.
  // Reordering or inserting words would change the values receivers get; new ones belong at the
  // end, with the loop bound raised to match.
  static constexpr const char* kReasons[] = {"decline", "timeout", "exit", "cancel", "error", "close"};
  int32_t word = -1;
  for (int32_t i = 0; i < 6; ++i)
    if (std::strcmp(reason->text, kReasons[i]) == 0) word = i;
  // -1 means no word matched; without this check the cast below would turn it into 255.
  if (word < 0) return Refuse(iq, kBadRequest, proc);
  RecordHolder<NWOS_Media_TerminateSession> terminate(NWOS_Media_TerminateSession_New(1));
  if (!terminate.record) return;
  ReadSignalHeader(*terminate.record, iq, parts.signal, true);
  terminate.record->bReason = static_cast<uint8_t>(word);
  CopyDecoded(terminate.record->szReasonCode, xml_GetAttr(reason, "code"));
  Raise(proc, MEDIA_RECVTERMINATESESSION, terminate);
}

void ENR_ParseSessionInfo(XmlNode* iq, CNetworkProc* proc) {
  const SignalParts parts = SignalOf(iq);
  if (!parts.complete) return Refuse(iq, kBadRequest, proc);
  const XmlNode* rch = xml_GetChild(parts.signal, "rch");
  // Remote control is looked at first. An rch element of another type does not refuse the signal
  // but falls through to the conference check.
  if (rch && TextIsNoCase(xml_GetAttr(rch, "type"), "control")) {
    int32_t control = 0;
    // The first match wins, so a signal with both request and close counts as request. 0 is kept
    // for none of them and leads to a refusal.
    if (xml_GetChild(rch, "request"))
      control = 1;
    else if (xml_GetChild(rch, "agree"))
      control = 2;
    else if (xml_GetChild(rch, "reject"))
      control = 3;
    else if (xml_GetChild(rch, "close"))
      control = 4;
    if (!control) return Refuse(iq, kFeatureNotImplemented, proc);
    RecordHolder<NWOS_Media_RCHControl> record(NWOS_Media_RCHControl_New(1));
    if (!record.record) return;
    ReadSignalHeader(*record.record, iq, parts.signal, true);
    record.record->nControl = control;
    Raise(proc, MEDIA_RECVRCHCONTROL, record);
    return;
  }
  const XmlNode* conference = xml_GetChild(parts.signal, "conference");
  if (!conference || !xml_GetAttr(conference, "type")) return Refuse(iq, kFeatureNotImplemented, proc);
  // ReadConference raises the record itself when it succeeds, so only the refusal is left to do
  // here.
  if (const int32_t code = ReadConference(iq, parts.signal, conference, proc)) Refuse(iq, code, proc);
}

// --- answers with error conditions ------------------------------------------------------

void ENR_ReplyMediaError(const char* to, const char* iqId, int32_t code, const char* from, int32_t detail,
                         CNetworkProc* proc) {
  // Here "to" is the peer that sent the refused IQ, and iqId is that IQ's id, so the peer can
  // match the answer to its request.
  if (!to || !iqId) return;
  ReplyContext context{};
  if (!PrepareReply(to, iqId, proc, context)) return;
  std::string error;
  int32_t completion = REQUEST_NO_ERROR_INFO;
  // The detail adds elements and becomes the completion code: 302 with detail 305 writes both
  // elements and completes with 305, while detail 0 stays at 302. CodeOfConditions reads the same
  // codes back from this XML.
  if (code == 302) {
    error = "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>";
    if (detail == 303 || detail == 305) error += "<unsupported-media xmlns='eicms:media:error'/>";
    if (detail == 304 || detail == 305) error += "<unsupported-transport xmlns='eicms:media:error'/>";
    completion = (detail >= 303 && detail <= 305) ? detail : 302;
  } else if (code == 306) {
    error = "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>";
    // Same scheme for conflicts: detail 307 or 308 adds its element and replaces 306 as the
    // completion code.
    if (detail == 307) error += "<line-busy xmlns='eicms:media:error'/>";
    if (detail == 308) error += "<sid-inuse xmlns='eicms:media:error'/>";
    completion = (detail == 307 || detail == 308) ? detail : 306;
  } else if (code == 309) {
    error = "<bad-request/>";
    completion = 309;
  }
  // A self-addressed answer is not sent. The pending request is completed directly with the code
  // that parsing the answer would have given; if no local request matches, nothing happens.
  if (context.self) {
    if (context.localId >= 0) CRequestList::Complete(context.localId, completion, nullptr, true);
    return;
  }
  Send(proc, "<iq type='error' from='" + Esc(from) + "' to='" + Esc(to) + "' id='" + Esc(iqId) +
                 "'><query xmlns='eicms:media'/><error type='cancel'>" + error + "</error></iq>");
}

namespace {

// The error child and whether it names the version, by code; the session-initiate
// answer knows more conditions than the other signals.
struct ReplyError {
  // Ready-made markup from string literals, so it is inserted without escaping and the pointer
  // stays valid.
  const char* child;
  bool version;
};

// Several codes share one element, so the exact code is lost on the wire: 300 is sent as
// feature-not-implemented, which the receiver reads as 302. A self-addressed answer keeps the
// exact code.
ReplyError InitiateErrorOf(int32_t code) {
  if (code >= 300 && code <= 302) return {"<feature-not-implemented/>", false};
  if ((code >= 303 && code <= 305) || code == 310) return {"<unsupported-media/>", false};
  if (code >= 306 && code <= 309) return {"<line-busy/>", false};
  if (code >= 311 && code <= 313) return {"<version-unmatched/>", true};
  switch (code) {
    case 319: return {"<item-not-found/>", false};
    case 320: return {"<share-node-not-found/>", false};
    case 321: return {"<share-dir-not-found/>", false};
    case 322: return {"<share-file-not-found/>", false};
    case 323: return {"<not-allowed/>", false};
    // An unlisted code gives an empty error element, which the receiver reads as no error
    // information.
    default: return {"", false};
  }
}

// Differs from the session-initiate mapping in the middle range: 306 to 310 all become cancel,
// which reads back as 310. The codes from 319 on have no element here.
ReplyError SignalErrorOf(int32_t code) {
  if (code >= 300 && code <= 302) return {"<feature-not-implemented/>", false};
  if (code >= 303 && code <= 305) return {"<unsupported-media/>", false};
  if (code >= 306 && code <= 310) return {"<cancel/>", false};
  if (code >= 311 && code <= 313) return {"<version-unmatched/>", true};
  return {"", false};
}

struct ReplyTexts {
  int32_t code = REQUEST_NO_ERROR_INFO;
  std::string sid;
  std::string ver;
  std::string attributes;
  std::string error;
};

// The mapping function is passed in, since it and the action are all that differs between the two
// kinds of reply.
ReplyTexts ReplyTextsOf(const char* action, const NWOS_Media_Error* answer, ReplyError (*errorOf)(int32_t)) {
  ReplyTexts texts;
  // Without an answer record the code stays at its default and the texts stay empty, so the signal
  // goes out without attributes.
  if (!answer) return texts;
  texts.code = answer->nError;
  // 100 and 32 are the capacities of the two fields, and must follow any change to the record.
  texts.sid = NarrowOf(answer->szSid, 100);
  texts.ver = NarrowOf(answer->szVer, 32);
  const ReplyError error = errorOf(texts.code);
  texts.attributes = std::string("action='") + Esc(action) + "' sid='" + Esc(texts.sid.c_str()) + "'";
  // The version goes out for codes 311 to 313 only. CIqMediaStartSession reads it from this
  // attribute to report the peer's version.
  if (error.version) texts.attributes += " ver='" + Esc(texts.ver.c_str()) + "'";
  texts.error = error.child;
  return texts;
}

// The IQ has type "result" although it reports an error; receivers look for the error under the
// signal. The attributes are already escaped, and the error text is markup that must not be.
std::string SignalAnswer(const char* to, const char* iqId, const char* from, const ReplyTexts& texts) {
  return "<iq type='result' from='" + Esc(from) + "' to='" + Esc(to) + "' id='" + Esc(iqId) +
         "'><query xmlns='eicms:media'><signal " + texts.attributes + "><error>" + texts.error +
         "</error></signal></query></iq>";
}

}  // namespace

void ENR_ReplyMediaSessionInitiate(const char* to, const char* iqId, const char* from, const NWOS_Media_Error* answer,
                                   CNetworkProc* proc) {
  ReplyContext context{};
  if (!PrepareReply(to, iqId, proc, context)) return;
  const ReplyTexts texts = ReplyTextsOf("session-initiate", answer, InitiateErrorOf);
  // The network branch ends here. The rest builds the record that CIqMediaStartSession would
  // otherwise have read from the answer.
  if (!context.self) {
    Send(proc, SignalAnswer(to, iqId, from, texts));
    return;
  }
  if (context.localId < 0) return;
  NWOS_Media_StartSessionRes* res = NWOS_Media_StartSessionRes_New(1);
  if (!res) return;
  CopyWideFit(res->szFrom, context.user->UserJid());
  CopyDecoded(res->szId, iqId);
  CopyDecoded(res->szSid, texts.sid.c_str());
  CopyDecoded(res->szVer, texts.ver.c_str());
  auto carrier = std::make_unique<CParam_MediaStartRes>(res);
  // A return of 0 means the request list has taken the carrier, so the pointer lets go of it. With
  // any other value the carrier is destroyed here.
  if (CRequestList::CompleteMediaStartSession(context.localId, texts.code, carrier.get()) == 0) carrier.release();
}

void ENR_ReplyMediaSignal(const char* to, const char* iqId, const char* from, const char* action,
                          const NWOS_Media_Error* answer, CNetworkProc* proc) {
  ReplyContext context{};
  if (!PrepareReply(to, iqId, proc, context)) return;
  // A missing or empty action is sent as "tm-info".
  const ReplyTexts texts = ReplyTextsOf(HasText(action) ? action : "tm-info", answer, SignalErrorOf);
  if (!context.self) {
    Send(proc, SignalAnswer(to, iqId, from, texts));
    return;
  }
  // Unlike for session-initiate, no record goes with the completion; the code is all the request
  // gets.
  if (context.localId >= 0) CRequestList::Complete(context.localId, texts.code, nullptr, true);
}

namespace {
// The dispatcher learns of the media handlers when the library is loaded.
const bool g_mediaHandlersRegistered = [] {
  // Runs during static initialization, in no fixed order relative to other source files, so the
  // registration must not depend on objects that those files initialize at run time.
  ENR_RegisterMediaHandlers(ENR_ProEicmsMediaSignal, ENR_ProEicmsMediaData);
  return true;
}();
}  // namespace

}  // namespace wirelane
