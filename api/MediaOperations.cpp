/*
 * Turns media calls into eicms:media and eicms:relay stanzas and answers the signals received from
 * peers. An outgoing signal is checked first, then registered as a pending request holding a copy
 * of the caller's record, and then written to the current connection under that request's id. When
 * the peer's JID is the user's own, no signal stanza is written: the record is raised as the
 * callback a receiver would get, and NWOA_Media_ProIQResult later completes the pending request
 * directly. Text builders return markup that is already escaped, so it is joined as it stands.
 */
#include "api/MediaOperations.h"

#include <memory>
#include <string>

#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/RequestList.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTStatistics.h"
#include "records/NWOS.h"
#include "stanza/MediaSignal.h"
#include "win32/textconv.h"

using namespace wirelane;

namespace {

// Every text of the peer's record goes escaped into the stanza: an id or name with a quote
// must not end its attribute.
template <size_t N> std::string Esc(const WCHAR (&field)[N]) { return NWO_EncodeField(field); }
std::string Esc(const WCHAR* text) { return XmlEscaped(text); }
std::string Num(int64_t value) { return std::to_string(value); }

// A null text becomes an empty string. The result is plain UTF-8, not escaped, so it still has to
// pass through an escaping step before it enters a stanza.
std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string(); }

// The user's own address as the signals name it: bare JID and log-in resource.
std::string MeWide(CEIMNetworkProc* proc, const std::u16string& jid) {
  // Both halves are escaped here, which is why SignalIq inserts its me argument unchanged;
  // escaping it again would double the entities.
  return NWO_EncodeOrEmpty(jid.c_str()) + "/" + Esc(proc->GetLoginInfo()->stLoginAccount.szResource);
}

// Only the JID is compared, not the resource, so a record that names the user's own JID with any
// resource takes the local path.
template <class T> bool IsSelf(const std::u16string& jid, const T& record) {
  return WideFieldView(record.szPeerJid) == jid;
}

// Value 1 means host; every other value, 0 included, is sent as member.
std::string SenderElement(uint16_t senderType) {
  return senderType == 1 ? "<sender type='host'/>" : "<sender type='member'/>";
}

// The iq that carries one signal to the peer.
template <class T> std::string SignalIq(const std::string& me, const T& record, int32_t id, const char* action,
                                        const std::string& inner, bool selfClosing = false) {
  // The peer's fields and the sid are escaped here, but me, action and inner go in raw: callers
  // must pass fixed words or markup whose values are already escaped.
  std::string text = "<iq type='set' from='" + me + "' to='" + Esc(record.szPeerJid) + "/" +
                     Esc(record.szPeerResource) + "' id='" + NWO_StanzaIdOf(id) +
                     "'><query xmlns='eicms:media'><signal action='" + action + "' sid='" + Esc(record.szSid) + "'";
  // In the self-closing form inner becomes a sibling after the signal instead of its child: a host
  // sender gives <signal .../><sender type='host'/></query>, where the other form gives <signal
  // ...><sender type='host'/></signal></query>.
  if (selfClosing) return text + "/>" + inner + "</query></iq>";
  return text + ">" + inner + "</signal></query></iq>";
}

// A signal to the user itself is raised as the callback its receiver would get, with the
// request's id as the signal's id; the request stays pending for the answer.
template <class T> void DeliverLocally(CEIMNetworkProc* proc, const T& record, int32_t id, int32_t kind) {
  // The callback gets its own copy because the id is written into it, and the caller's record is
  // const. The copy is freed as soon as the handler returns, so a receiver must not hold on to the
  // pointer.
  T* copy = records::RecordOps<T>::Dup(&record);
  if (!copy) return;
  // The id is the stanza prefix followed by the decimal request id, so request 17 becomes the
  // prefix and then 17. The application hands this text back as iqId, and CompleteLocally finds
  // the request by it.
  CopyWideFit(copy->szId, NWO_GetStanzaIdPrefixW() + qv::Utf8ToUtf16(Num(id)));
  APF_CallbackHandler(proc, kind, 0, nullptr, copy, nullptr);
  records::RecordOps<T>::Free(copy);
}

// The common course of the signal operations after their checks: the request with a copy
// of the record, then the stanza or the local delivery.
template <class Request, int32_t Kind, class Carrier, class T>
NWOA_RESULT SendSignal(CEIMNetworkProc* proc, const T& record, int32_t localKind, const char* action,
                       const std::string& inner, bool selfClosing = false) {
  const std::u16string jid = proc->UserJid();
  // Registering comes before sending: the stanza needs the id, and an answer that arrives at once
  // must find its request. The carrier holds a duplicate, so the caller may release its record
  // when the call returns.
  const int32_t id =
      NWO_AddRequestOfKind<Request, Kind>(proc, std::make_unique<Carrier>(records::RecordOps<T>::Dup(&record)));
  if (IsSelf(jid, record)) {
    DeliverLocally(proc, record, id, localKind);
  } else {
    const std::string text = SignalIq(MeWide(proc, jid), record, id, action, inner, selfClosing);
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  }
  // OK says only that the request is registered and the signal passed on; the peer's answer
  // reaches the caller later, through the pending request.
  return NWOA_RESULT_OK;
}

// A connection without login info counts as not connected, so code that gets a non-null result may
// read GetLoginInfo() without a further test, as MeWide does.
CEIMNetworkProc* ConnectedProc() {
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  return NWO_CanSend(proc) && proc->GetLoginInfo() ? proc : nullptr;
}

// Gives the opening tag only; SendTransport adds the candidate and the closing tag. Null marks an
// unknown transport number and turns into a bad-argument result there.
const char* TransportTag(int32_t transport) {
  switch (transport) {
    case 1: return "<transport xmlns='eicms:media:tm:tcp'>";
    case 2: return "<transport xmlns='eicms:media:tm:raw-udp'>";
    case 3: return "<transport xmlns='eicms:media:tm:rtp-ice'>";
    default: return nullptr;
  }
}

// The purpose goes in unescaped because SendTransport passes only fixed words; a purpose taken
// from a record would have to be escaped first.
std::string Candidate(const NWOS_Media_CandidateInfo& c, const char* purpose) {
  return "<candidate name='" + Esc(c.szName) + "' ip='" + Esc(c.szIp) + "' port='" + Num(c.nPort) + "' protocol='" +
         Esc(c.szProtocol) + "' preference='" + Esc(c.szPreference) + "' type='" + Esc(c.szType) + "' auth='" +
         Esc(c.szAuth) + "' purpose='" + purpose + "' username='" + Esc(c.szUsername) + "' password='" +
         Esc(c.szPassword) + "'/>";
}

// Shared body of the tm-info and tm-accept signals. Kind is the request kind for the pending
// entry, while localKind is the callback raised when the peer is the user itself. The checks all
// come before SendSignal, so a refused call leaves no request pending.
template <int32_t Kind>
NWOA_RESULT SendTransport(const char* operation, const NWOS_Media_TransportInfo* info, int32_t localKind,
                          const char* action, bool provideToo) {
  // Null is refused before NWO_RunOperation is entered, because the lambda reads through info from
  // its first line.
  if (!info) return 3;
  return NWO_RunOperation(operation, [&]() -> NWOA_RESULT {
    if (WideFieldView(info->szPeerJid).empty()) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const char* tag = TransportTag(info->nTransport);
    if (!tag) return NWOA_RESULT_BAD_ARGUMENT;
    const int32_t purpose = info->stCandidate.nPurpose;
    // Purpose 0 gives negotiate for both signals. Purpose 1 gives provide only when provideToo is
    // set, so it reads provide in tm-info and is empty in tm-accept. Any other number also gives
    // an empty attribute rather than an error.
    const char* purposeText = purpose == 0 ? "negotiate" : (purpose == 1 && provideToo ? "provide" : "");
    return SendSignal<CIqMedia, Kind, CParam_NWOS_Media_TransportInfo>(
        proc, *info, localKind, action,
        SenderElement(info->wSenderType) + tag + Candidate(info->stCandidate, purposeText) + "</transport>");
  });
}

// --- session start ------------------------------------------------------------------------

std::string Stamp(int64_t time) {
  // The buffer starts zeroed, so the stamp is an empty string if the formatter writes nothing into
  // it.
  char text[128] = {};
  NWO_FormatUTCStamp(time, text);
  return text;
}

// The description of the medium; false when the record it needs is missing.
bool Description(const NWOS_Media_Description& d, std::string& out) {
  // The type numbers are powers of two, but they are compared whole and not tested as bits: a
  // value of 3 matches neither audio nor video and falls to the default.
  switch (d.nType) {
    case 1:
    case 2: {
      // Type 2 needs both records, since a video session carries the audio description first and
      // the video description after it.
      if (!d.pAudio || (d.nType == 2 && !d.pVideo)) return false;
      const NWOS_Media_MDFAudioType& a = *d.pAudio;
      out = "<description xmlns='eicms:media:mdf:audio'><payload-type id='" + Num(a.nPayloadType) + "' name='" +
            Esc(a.szName) + "' rate='" + Num(a.llRate) + "' channels='" + Num(a.nChannels) + "'/></description>";
      if (d.nType == 2) {
        const NWOS_Media_MDFVideoType& v = *d.pVideo;
        out += "<description xmlns='eicms:media:mdf:video'><payload-type id='" + Num(v.nPayloadType) + "' name='" +
               Esc(v.szName) + "' channels='" + Num(v.nChannels) + "' transparent='" + Num(v.nTransparent) +
               "' layer='" + Num(v.nLayer) + "' height='" + Num(v.nHeight) + "' width='" + Num(v.nWidth) +
               "' x='" + Num(v.nX) + "' y='" + Num(v.nY) + "'/></description>";
      }
      return true;
    }
    case 4: {
      // The file name is a pointer, unlike the fixed arrays beside it, so it has to be tested
      // before it is escaped.
      if (!d.pFT || !d.pFT->cFileName) return false;
      const NWOS_Media_MDFFTType& f = *d.pFT;
      out = "<description xmlns='eicms:media:mdf:ft'><file name='" + Esc(f.cFileName) + "' size='" + Num(f.llSize) +
            "' date='" + Stamp(f.llDate) + "' hash='" + Esc(f.szHash) + "' dir='" + Num(f.nDir) + "' ranged='" +
            Num(f.nRanged) + "' encrypt='" + Num(f.nEncrypt) + "'></file><createtime>" + Stamp(f.llCreateTime) +
            "</createtime>";
      AppendXmlElement(out, "task_id", f.cTaskId);
      // The sender is written only when both name and id have text, since one fills the attribute
      // and the other the content of the same element.
      if (NWO_HasText(f.cFromName) && NWO_HasText(f.cFromID))
        out += "<from name='" + Esc(f.cFromName) + "'>" + Esc(f.cFromID) + "</from>";
      // Only null is tested here, so an empty list of recipients still produces an empty tos
      // element.
      if (f.cTos) out += "<tos>" + Esc(f.cTos) + "</tos>";
      AppendXmlElement(out, "text", f.cDesc);
      out += "</description>";
      return true;
    }
    case 8: {
      if (!d.pFShare || !d.pFShare->cFileName) return false;
      const NWOS_Media_MDFFShareType& s = *d.pFShare;
      out = "<description xmlns='eicms:media:mdf:fshare'><action type='download'/><file name='" +
            Esc(s.cFileName) + "' dir='" + Num(s.nDir) + "' encrypt='" + Num(s.nEncrypt) + "'></file>";
      AppendXmlElement(out, "task_id", s.cTaskId);
      AppendXmlElement(out, "node", s.cNodeID);
      AppendXmlElement(out, "share_dir", s.cShare_dir);
      out += "</description>";
      return true;
    }
    case 16: {
      if (!d.pRE) return false;
      const NWOS_Media_MDFREType& r = *d.pRE;
      // The two resolution values share one attribute, joined by a comma: 1920 and 1080 become
      // resolution='1920,1080'.
      out = "<description xmlns='eicms:media:mdf:rch'><desktop resolution='" + Num(r.nResolution1) + "," +
            Num(r.nResolution2) + "' pixel='" + Num(r.nPixel) + "' encrypt='" + Num(r.nEncrypt) + "'/><subject>" +
            Esc(r.szSubject) + "</subject></description>";
      return true;
    }
    case 32: {
      if (!d.pWBD) return false;
      const NWOS_Media_MDFWBDType& w = *d.pWBD;
      out = "<description xmlns='eicms:media:mdf:wbd'><board size='" + Num(w.nSize1) + "," + Num(w.nSize2) +
            "' mode='" + Num(w.nMode) + "' encrypt='" + Num(w.nEncrypt) + "'/><subject>" + Esc(w.szSubject) +
            "</subject></description>";
      return true;
    }
    // An unlisted type is not an error: the text is emptied and the session start goes out without
    // a description. False is kept for a listed type whose record is missing.
    default: out.clear(); return true;
  }
}

// The initiator is written in every case; members, host and room id depend on what the record
// holds. The conference record itself may be null, and then only the initiator and a non-empty
// room id appear.
std::string ConferenceText(const NWOS_Media_StartSessionInfo& info) {
  std::string text = "<conference><initiator>" + Esc(info.stSessionInfo.szInitiator) + "</initiator>";
  if (const NWOS_Media_Conference* conference = info.pConference) {
    if (const NWOS_Media_ConferenceMembers* members = conference->pMembers; members && members->nItemsNum > 0) {
      text += "<member>";
      // The list pointer is tested in the loop condition, so a positive count with a null list
      // gives an empty member element instead of a read through null.
      for (uint32_t i = 0; i < members->nItemsNum && members->pItems; ++i)
        text += "<item id='" + Num(members->pItems[i].wId) + "'>" + Esc(members->pItems[i].szJid) + "</item>";
      text += "</member>";
    }
    AppendXmlElement(text, "host", conference->pszHost);
  }
  if (!WideFieldView(info.stSessionInfo.szRoomId).empty())
    text += "<roomid>" + Esc(info.stSessionInfo.szRoomId) + "</roomid>";
  return text + "</conference>";
}

std::string ClientElement() {
  const NWOS_ClientInfo client = NWO_GetClientInfo();
  // Without a NAT type the whole element is left out, even if addresses are present, and the
  // session start simply carries no client-info.
  if (WideFieldView(client.szNatType).empty()) return {};
  return "<client-info nat-type='" + Esc(client.szNatType) + "' pub-ip='" + Esc(client.szPubIp) + "' pri-ip='" +
         Esc(client.szPriIp) + "'/>";
}

// --- conference members ---------------------------------------------------------------------

// The conference text of a member action; false when its list is missing or empty.
bool MemberText(const NWOS_Media_CFMemberAction& a, std::string& out) {
  // The JID array decays to a pointer when passed here, so its length must be given by hand; 100
  // bounds the read. Entries with an empty JID are dropped without failing the call, so a list of
  // three with an empty second entry sends two.
  auto skip = [](const WCHAR* jid, size_t n) { return WideFieldView(jid, n).empty(); };
  // Which list is read depends on nAction: 1 and 4 use pMembers, 2 uses pOfflines and 3 uses
  // pInviteUsers. The other pointers are not looked at, so they need not be set.
  switch (a.nAction) {
    case 1:
    case 4: {
      const NWOS_Media_ConferenceMembers* m = a.pMembers;
      if (!m || !m->pItems || m->nItemsNum == 0) return false;
      // Actions 1 and 4 share one loop and differ only in their tags. An entry with id 7 becomes
      // <user id='7'> directly under the conference for action 1, and <item id='7'> inside a
      // member element for action 4.
      out = a.nAction == 1 ? "<conference type='online'>" : "<conference type='new-member'><member>";
      const char* open = a.nAction == 1 ? "<user id='" : "<item id='";
      const char* close = a.nAction == 1 ? "</user>" : "</item>";
      for (uint32_t i = 0; i < m->nItemsNum; ++i) {
        if (skip(m->pItems[i].szJid, 100)) continue;
        out += open + Num(m->pItems[i].wId) + "'>" + Esc(m->pItems[i].szJid) + close;
      }
      out += a.nAction == 1 ? "</conference>" : "</member></conference>";
      return true;
    }
    case 2: {
      const NWOS_Media_CFMemberOfflines* m = a.pOfflines;
      if (!m || !m->pItems || m->nItemsNum == 0) return false;
      out = "<conference type='offline'>";
      for (uint32_t i = 0; i < m->nItemsNum; ++i) {
        if (skip(m->pItems[i].szJid, 100)) continue;
        out += "<user reason='" + Num(m->pItems[i].nReason) + "'>" + Esc(m->pItems[i].szJid) + "</user>";
      }
      out += "</conference>";
      return true;
    }
    case 3: {
      const NWOS_Media_InviteUsers* m = a.pInviteUsers;
      if (!m || !m->pItems || m->nItemsNum == 0) return false;
      out = "<conference type='invite'>";
      for (uint32_t i = 0; i < m->nItemsNum; ++i) {
        if (skip(m->pItems[i].szJid, 100)) continue;
        out += "<user>" + Esc(m->pItems[i].szJid) + "</user>";
      }
      out += "</conference>";
      return true;
    }
    // An unknown action fails here, before the request is registered, and the caller sees a bad
    // argument.
    default: return false;
  }
}

// --- answers to received signals ---------------------------------------------------------

// Completes a self-addressed signal's pending request, named by the signal's id.
void CompleteLocally(const std::string& iqId, int32_t code) {
  // Reverses what DeliverLocally put into szId: the text built for request 17 yields 17 again. A
  // negative result means the text names no request, and the call then does nothing.
  const int32_t id = NWO_RequestIdOf(iqId.c_str());
  if (id >= 0) CRequestList::Complete(id, code, nullptr, true);
}

void CompleteStartLocally(const std::string& iqId, int32_t code, NWOS_Media_StartSessionRes* res) {
  // The carrier takes over res at once, so res is freed on every path where nobody accepts it.
  auto carrier = std::make_unique<CParam_MediaStartRes>(res);
  const int32_t id = NWO_RequestIdOf(iqId.c_str());
  // A return of 0 means the request list has taken the carrier, so it is released to avoid a
  // double free. With an unusable id or any other return the unique_ptr still owns it and destroys
  // it.
  if (id >= 0 && CRequestList::CompleteMediaStartSession(id, code, carrier.get()) == 0) carrier.release();
}

std::string ResultIq(const std::string& from, const std::string& to, const std::string& iq, const std::string& body) {
  // The query tag is left open on purpose: body must either close it with /> or start with > and
  // end with </query>. The values to and iq are escaped here and must arrive plain, while from is
  // inserted as given.
  return "<iq type='result' from='" + from + "' to='" + XmlEscaped(qv::Utf8ToUtf16(to).c_str()) + "' id='" +
         XmlEscaped(qv::Utf8ToUtf16(iq).c_str()) + "'><query xmlns='eicms:media'" + body + "</iq>";
}

// Starts with > to finish the query tag that ResultIq leaves open. The sid must arrive unescaped;
// inner must already be markup.
std::string InitiateAnswer(const std::string& sid, const std::string& inner) {
  return "><signal action='session-initiate' sid='" + XmlEscaped(qv::Utf8ToUtf16(sid).c_str()) + "'>" + inner +
         "</signal></query>";
}

}  // namespace

extern "C" {

// Does not go through SendSignal, because it uses its own request type and adds version, client,
// transport and conference parts to the signal. The order of steps is the same: check, register,
// then deliver locally or send.
WIRELANE_API NWOA_RESULT NWOA_Media_StartSession(const NWOS_Media_StartSessionInfo* info) {
  return NWO_RunOperation("NWOA_Media_StartSession", [&]() -> NWOA_RESULT {
    if (!info) return 3;
    if (WideFieldView(info->szPeerJid).empty()) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    std::string description;
    // The description is built before the request is registered, so a missing media record is
    // reported without leaving a pending entry behind.
    if (!Description(info->stSessionInfo.stDescription, description)) return NWOA_RESULT_BAD_ARGUMENT;
    const std::u16string jid = proc->UserJid();
    // Holds the whole attribute or nothing. The stanza puts a space before it either way, and a
    // space before the closing > is valid XML.
    const std::string ver = WideFieldView(info->stSessionInfo.stDescription.szVer).empty()
                                ? std::string()
                                : "ver='" + Esc(info->stSessionInfo.stDescription.szVer) + "'";
    const int32_t id = NWO_AddRequest<CIqMediaStartSession>(
        proc, std::make_unique<CParam_MediaStartSession>(NWOS_Media_StartSessionInfo_Dup(info)));
    // A start to the user itself ends here, so it neither writes a stanza nor reaches the
    // BDFT_MediaStartSession call below.
    if (IsSelf(jid, *info)) {
      DeliverLocally(proc, *info, id, MEDIA_RECVSTARTSESSION);
      return NWOA_RESULT_OK;
    }
    // The transport element goes out empty; candidates with address and port travel in the signals
    // that SendTransport builds.
    const std::string text = "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='" + Esc(info->szPeerJid) + "/" +
                             Esc(info->szPeerResource) + "' id='" + NWO_StanzaIdOf(id) +
                             "'><query xmlns='eicms:media'><signal action='session-initiate' sid='" +
                             Esc(info->stSessionInfo.szSid) + "' " + ver + ">" + SenderElement(info->wSenderType) +
                             ClientElement() + description + "<transport xmlns='eicms:media:tm:rtp-ice'/>" +
                             ConferenceText(*info) + "</signal></query></iq>";
    BDFT_MediaStartSession(info);
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_SendTMInfo(const NWOS_Media_TransportInfo* info) {
  // The last argument lets candidate purpose 1 go out as provide; the tm-accept signal passes
  // false and sends it empty.
  return SendTransport<MEDIA_SENDTMINFO>("NWOA_Media_SendTMInfo", info, MEDIA_RECVTMNEGO, "tm-info", true);
}

WIRELANE_API NWOA_RESULT NWOA_Media_ActiveChannel(const NWOS_Media_TransportInfo* info) {
  return SendTransport<MEDIA_ACTIVECHANNEL>("NWOA_Media_ActiveChannel", info, MEDIA_RECVACTIVECHANNEL, "tm-accept",
                                            false);
}

WIRELANE_API NWOA_RESULT NWOA_Media_AcceptSession(const NWOS_Media_AcceptSession* info) {
  return NWO_RunOperation("NWOA_Media_AcceptSession", [&]() -> NWOA_RESULT {
    if (!info) return 3;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    return SendSignal<CIqMedia, MEDIA_ACCEPTSESSION, CParam_NWOS_Media_AcceptSession>(
        proc, *info, MEDIA_RECVACCEPTSESSION, "session-accept", SenderElement(info->wSenderType));
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_TerminateSession(const NWOS_Media_TerminateSession* info) {
  return NWO_RunOperation("NWOA_Media_TerminateSession", [&]() -> NWOA_RESULT {
    if (!info) return 3;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    static constexpr const char* kReasons[] = {"decline", "timeout", "exit", "cancel", "error", "close"};
    // Reasons 0 to 5 index the table, and anything from 6 up is sent as timeout instead of being
    // refused: 2 gives exit, 9 gives timeout. The record's own reason code travels separately, in
    // the code attribute.
    const char* reason = info->bReason < 6 ? kReasons[info->bReason] : "timeout";
    return SendSignal<CIqMedia, MEDIA_TERMINATESESSION, CParam_NWOS_Media_TerminateSession>(
        proc, *info, MEDIA_RECVTERMINATESESSION, "session-terminate",
        SenderElement(info->wSenderType) + "<reason code='" + Esc(info->szReasonCode) + "'>" + reason + "</reason>");
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_TransCompleted(const NWOS_Media_TransCompleted* info) {
  return NWO_RunOperation("NWOA_Media_TransCompleted", [&]() -> NWOA_RESULT {
    if (!info) return 3;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The final true selects the self-closing signal, so the sender element follows the signal
    // inside the query. The other operations put it inside the signal.
    return SendSignal<CIqMedia, MEDIA_TRANSCOMPLETED, CParam_NWOS_Media_TransCompleted>(
        proc, *info, MEDIA_RECVTRANSCOMPLETED, "session-completed", SenderElement(info->wSenderType), true);
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_RCHControl(const NWOS_Media_RCHControl* info) {
  return NWO_RunOperation("NWOA_Media_RCHControl", [&]() -> NWOA_RESULT {
    if (!info || WideFieldView(info->szPeerJid).empty() || WideFieldView(info->szSid).empty())
      return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    static constexpr const char* kControls[] = {"request", "agree", "reject", "close"};
    // Controls count from 1 while the table counts from 0, so the range must be checked before the
    // index below: 2 reads entry 1, agree, and 0 or 5 is refused.
    if (info->nControl < 1 || info->nControl > 4) return NWOA_RESULT_BAD_ARGUMENT;
    return SendSignal<CIqMedia, MEDIA_RCHCONTROL, CParam_NWOS_Media_RCHControl>(
        proc, *info, MEDIA_RECVRCHCONTROL, "session-info",
        SenderElement(info->wSenderType) + "<rch type='control'><" + kControls[info->nControl - 1] + "/></rch>");
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_SendConferenceMemberInfo(const NWOS_Media_CFMemberAction* info) {
  // A null record gives 4 here, where the other operations taking a session record give 3 or a bad
  // argument; callers that compare codes must allow for this.
  if (!info) return 4;
  return NWO_RunOperation("NWOA_Media_SendConferenceMemberInfo", [&]() -> NWOA_RESULT {
    if (WideFieldView(info->szPeerJid).empty()) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    std::string members;
    // The list is turned into text before SendSignal runs, so a missing or empty list registers no
    // request.
    if (!MemberText(*info, members)) return NWOA_RESULT_BAD_ARGUMENT;
    return SendSignal<CIqMedia, MEDIA_CF_MEMBER_INFO, CParam_MediaCFMemberAction>(
        proc, *info, MEDIA_CF_RECVMEMBER_INFO, "session-info", SenderElement(info->wSenderType) + members);
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_OpenRelay(const NWOS_Media_OpenRelay* relay) {
  return NWO_RunOperation("NWOA_Media_OpenRelay", [&]() -> NWOA_RESULT {
    if (!relay) return 3;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The relay request goes to the fixed address es and not to a peer, so there is no local path.
    // The pending request keeps a duplicate of the whole record, while the stanza carries only
    // protocol and sid.
    const int32_t id = NWO_AddRequest<CIqMediaOpenRelay>(
        proc, std::make_unique<CParam_NWOS_Media_OpenRelay>(NWOS_Media_OpenRelay_Dup(relay)));
    const std::string text = "<iq type='set' from='" + MeWide(proc, proc->UserJid()) + "' to='es' id='" +
                             NWO_StanzaIdOf(id) +
                             "'><query xmlns='eicms:relay'><action type='open' proto='" + Esc(relay->szProto) +
                             "'/><sid>" + Esc(relay->szSid) + "</sid></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

// Here szText fills the sid element and nValue the result element. As no request is pending, OK is
// the last the caller hears of the close.
WIRELANE_API NWOA_RESULT NWOA_Media_CloseRelay(const NWOS_Media_CloseRelay* relay) {
  return NWO_RunOperation("NWOA_Media_CloseRelay", [&]() -> NWOA_RESULT {
    if (!relay) return 3;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The close is not awaited: it takes an id of the counter and registers nothing.
    const std::string text = "<iq type='set' from='" + MeWide(proc, proc->UserJid()) + "' to='es' id='" +
                             NWO_StanzaIdOf(NextRequestId()) +
                             "'><query xmlns='eicms:relay'><action type='close'/><sid>" + Esc(relay->szText) +
                             "</sid><result>" + Num(relay->nValue) + "</result></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

// Answers a signal received earlier, with answerType choosing the body and also how the untyped
// answer pointer is read, so the two must match. For a signal the user sent to itself, types 0, 2,
// 3, 7 and 8 complete the pending request instead of writing a stanza.
WIRELANE_API NWOA_RESULT NWOA_Media_ProIQResult(const WCHAR* peerJid, const WCHAR* peerResource, const WCHAR* iqId,
                                                const WCHAR* sid, int32_t answerType, const void* answer) {
  return NWO_RunOperation("NWOA_Media_ProIQResult", [&]() -> NWOA_RESULT {
    if (!NWO_HasText(peerJid) || !NWO_HasText(iqId) || !NWO_HasText(sid)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const std::u16string jid = proc->UserJid();
    // These copies stay unescaped because ResultIq and InitiateAnswer escape them when the stanza
    // is put together.
    const std::string peer = Utf8(peerJid);
    const std::string iq = Utf8(iqId);
    const std::string sidText = Utf8(sid);
    const std::string from = NWO_MeFrom(proc);
    // A missing or empty resource falls back to es, giving an address of the form peer/es.
    const std::string to = peer + "/" + (NWO_HasText(peerResource) ? Utf8(peerResource) : std::string("es"));
    const bool self = jid == std::u16string_view(peerJid);
    auto send = [&](const std::string& body) {
      const std::string text = ResultIq(from, to, iq, body);
      proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    };
    // A start result that is the user's own completes the pending start with it.
    auto startResult = [&](int32_t type, const WCHAR* resultSid) -> NWOS_Media_StartSessionRes* {
      // The caller owns the returned record and passes it to CompleteStartLocally, which takes it
      // over. It is null when allocation fails, so each caller tests it before attaching a result.
      NWOS_Media_StartSessionRes* res = NWOS_Media_StartSessionRes_New(1);
      if (!res) return nullptr;
      CopyWideFit(res->szFrom, jid);
      CopyWideFit(res->szId, iqId);
      CopyWideFit(res->szSid, WideFieldView(resultSid, 100));
      res->stDescription.nType = type;
      return res;
    };

    int32_t type = answerType;
    // The cast is made before the type is known, but the pointer is read only when the type is 8;
    // for other types it must not be followed.
    const auto* fshare = static_cast<const NWOS_Media_FShareStartIQResult*>(answer);
    // Types 2 and 3 without an answer, and type 8 without a file name, fall back to 0, the plain
    // empty result. The peer still gets a reply, and the cases below can rely on a non-null
    // record.
    if ((type == 2 || type == 3) && !answer) type = 0;
    if (type == 8 && (!fshare || WideFieldView(fshare->szFileName).empty())) type = 0;

    switch (type) {
      // Type 1 sends nothing and completes nothing, yet the call returns OK.
      case 1: break;
      case 2:
        if (self)
          CompleteLocally(iq, 0);
        else
          send(InitiateAnswer(sidText, ""));
        break;
      case 3: {
        const auto* ft = static_cast<const NWOS_Media_FTStartIQResult*>(answer);
        if (self) {
          // The 4 is the file-transfer type number that Description also uses, and it tells the
          // receiver that pFTResult is the member to read. The share case below does the same with
          // 8 and pFShareResult.
          NWOS_Media_StartSessionRes* res = startResult(4, ft->szSid);
          // The result gets its own duplicate, since it may outlive the caller's answer record.
          if (res) res->stDescription.pFTResult = NWOS_Media_FTStartIQResult_Dup(ft);
          CompleteStartLocally(iq, 0, res);
        } else {
          // The sid comes from the answer record here, not from the sid parameter that types 2 and
          // 8 send to a remote peer.
          send(InitiateAnswer(qv::Utf16ToUtf8(WideFieldView(ft->szSid)),
                              "<description xmlns='eicms:media:mdf:ft'><file done='" + Num(ft->nDone) +
                                  "'/></description>"));
        }
        break;
      }
      case 4:
        // For types 4 to 6 the answer is read as an error record and passed on with plain,
        // unescaped addresses; the choice between local and remote is not made here.
        ENR_ReplyMediaSessionInitiate(to.c_str(), iq.c_str(), from.c_str(),
                                      static_cast<const NWOS_Media_Error*>(answer), proc);
        break;
      case 5:
      case 6:
        ENR_ReplyMediaSignal(to.c_str(), iq.c_str(), from.c_str(), type == 5 ? "tm-info" : "tm-accept",
                             static_cast<const NWOS_Media_Error*>(answer), proc);
        break;
      case 7:
        // Code 314 is the local counterpart of the member-over-limit error that a remote peer gets
        // in the stanza.
        if (self)
          CompleteLocally(iq, 314);
        else
          send("><signal action='session-info' sid='" + XmlEscaped(sid) +
               "'><error><member-over-limit/></error></signal></query>");
        break;
      case 8:
        if (self) {
          NWOS_Media_StartSessionRes* res = startResult(8, fshare->szSid);
          if (res) res->stDescription.pFShareResult = NWOS_Media_FShareStartIQResult_Dup(fshare);
          CompleteStartLocally(iq, 0, res);
        } else {
          send(InitiateAnswer(sidText, "<description xmlns='eicms:media:mdf:fshare'><action type='download'/>"
                                       "<file name='" +
                                           Esc(fshare->szFileName) + "' dir='" + Num(fshare->nDir) + "' encrypt='" +
                                           Num(fshare->nEncrypt) + "' size='" + Num(fshare->llSize) + "' date='" +
                                           Stamp(fshare->llDate) + "' num='" + Num(fshare->nNum) + "' hash='" +
                                           Esc(fshare->szHash) + "'/></description>"));
        }
        break;
      default:
        if (self)
          CompleteLocally(iq, 0);
        else
          send("/>");
        break;
    }
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Media_ProError(const WCHAR* peerJid, const WCHAR* iqId, int32_t code, int32_t detail) {
  return NWO_RunOperation("NWOA_Media_ProError", [&]() -> NWOA_RESULT {
    if (!NWO_HasText(peerJid) || !NWO_HasText(iqId)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = ConnectedProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Both addresses use the fixed resource es, unlike NWOA_Media_ProIQResult, which accepts a
    // peer resource. There is no resource parameter here to override it.
    const std::string to = Utf8(peerJid) + "/es";
    const std::string from = proc->UserJidUtf8() + "/es";
    ENR_ReplyMediaError(to.c_str(), Utf8(iqId).c_str(), code, from.c_str(), detail, proc);
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"
