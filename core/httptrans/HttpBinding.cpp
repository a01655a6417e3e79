/*
 * Handles the replies and the failed posts of a stanza transport over HTTP. A reply is gathered
 * whole into a NUL-terminated buffer and parsed with a callback that hands its root to the
 * transport; the session id is checked before message, presence and iq children go on to the
 * owner. A failed post is sorted by its status into lost or refused, which decides whether a
 * message is reported now or kept. A separate TCP connection finds out the local address.
 */
#include "core/util/TextIs.h"
#include "core/httptrans/HttpBinding.h"

#include <algorithm>
#include <cstring>

#include "basewell/basewell.h"
#include "core/dispatch/SendQueue.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/http/EngineSettings.h"
#include "core/http/NameLookup.h"
#include "core/transport/SessionProc.h"
#include "core/transport/LoginResults.h"
#include "core/util/NetClock.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/Wirelane.h"
#include "core/tcp/TcpClient.h"
#include "core/util/MaskedLog.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "core/ws/TokenAuth.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

// The test and the start happen under one lock, so of several threads bringing a first id just one
// sees kStarted. That id then holds until End: after "a", Path is "?a", another "a" gives kSame
// and "b" gives kOther.
CBindingSession::Seen CBindingSession::Note(const char* given) {
  if (!given) return kNoId;
  std::lock_guard<std::mutex> lock(lock_);
  if (!established) {
    sid_ = given;
    path_ = std::string("?") + given;
    established = true;
    return kStarted;
  }
  return sid_ == given ? kSame : kOther;
}

std::string CBindingSession::Path() const {
  std::lock_guard<std::mutex> lock(lock_);
  return path_;
}

// A status below 100 is no HTTP status. So 200 is taken, 0 and 404 are lost, and 302, 500 or even
// 201 are refused.
PostFate NWO_PostFate(int32_t status) {
  if (status == 200) return PostFate::kTaken;
  return status < 100 || status == 404 ? PostFate::kLost : PostFate::kRefused;
}

// Concerns unsent messages only. A refused one is reported at once, a lost one only when the count
// from NoteFailedSend reaches kMostMessageSends. If report answers false, Written is not called.
void NWO_SettleFailedPost(CTakenElement& element, PostFate fate, const std::function<bool(const CElement&)>& report) {
  if (!element || fate == PostFate::kTaken || !IsUnsentMessage(*element.get())) return;
  if (fate == PostFate::kLost && element->NoteFailedSend() < kMostMessageSends) return;
  // Reported while still held: a session's end that comes meanwhile does not find it queued.
  if (report(*element.get())) element.Written();
}

bool CHttpBindingTransport::ReportMessageFailed(const CElement& element) {
  if (!owner) return false;
  WL_LOG("client2es", "a message reported failed; lost sends before: %d", element.FailedSends());
  owner->ReportMessageFailed(element, CLOSE_SEND_FAILED);
  return true;
}

int32_t CHttpBindingTransport::StartAuth() { return NWO_SendTokenAuth(owner, false, &authRequestId) < 0 ? -1 : 0; }

// The session is settled before any stanza is passed on. A first id starts it, and if StartSession
// fails the body is dropped with an error; another session's id drops the body too. A body without
// an id or with the known one goes straight to dispatch.
void CHttpBindingTransport::ProcessBody(XmlNode* root, const char* given, const char* sessionCategory,
                                        const char* category) {
  if (given) lastRecvTick = NetNowMs();
  switch (session.Note(given)) {
    case CBindingSession::kStarted:
      if (!StartSession()) {
        NetworkErrorProc(CLOSE_HTTP_SESSION_FAILED);
        return;
      }
      break;
    case CBindingSession::kOther:
      WL_LOG(sessionCategory, "session id disaffinity");
      return;
    default:
      break;
  }
  NWO_DispatchBodyChildren(root, this, owner, category);
}

void CBindingSession::End() {
  std::lock_guard<std::mutex> lock(lock_);
  established = false;
  sid_.clear();
  path_.clear();
}

// Returns the length without the NUL. An announced 100 makes an empty buffer 101 bytes; once 100
// are in, it doubles to 202 so that one more read can confirm the end. Without a length it starts
// at 4096 and doubles up to kMaxBindingReply, where reading stops.
size_t NWO_ReadWholeReply(int64_t announced, const std::function<uint32_t(char*, uint32_t)>& read,
                          std::vector<char>& buffer) {
  if (announced > 0 && static_cast<uint64_t>(announced) < kMaxBindingReply &&
      buffer.size() < static_cast<size_t>(announced) + 1) {
    buffer.resize(static_cast<size_t>(announced) + 1);
  }
  if (buffer.size() < 2) buffer.resize(4096);
  size_t length = 0;
  while (true) {
    // A reply longer than announced (or without a length) is read on, not cut.
    if (length + 1 >= buffer.size()) {
      if (buffer.size() >= kMaxBindingReply) break;
      buffer.resize(std::min(buffer.size() * 2, kMaxBindingReply));
    }
    const uint32_t n = read(buffer.data() + length, static_cast<uint32_t>(buffer.size() - length - 1));
    if (n == 0) break;
    length += n;
  }
  buffer[length] = '\0';
  return length;
}

bool NWO_ParseBindingReply(CXMLParse& parser, const char* text, int32_t length, XmlCallback onBody, void* context) {
  parser.SetCallback(1, 0, onBody, context);
  return parser.Parse(text, length, true);
}

bool NWO_ParseBindingReply(const char* text, int32_t length, XmlCallback onBody, void* context) {
  CXMLParse parser;
  return parser.Create() && NWO_ParseBindingReply(parser, text, length, onBody, context);
}

namespace {
}  // namespace

BindingBody NWO_ReadBindingBody(const XmlNode* root) {
  BindingBody body;
  if (!root) return body;
  // Both attributes must match, so a terminate with another condition leaves this false.
  body.unsupportedVersion =
      Is(xml_GetAttr(root, "type"), "terminate") && Is(xml_GetAttr(root, "condition"), "unsupported-version");
  body.sid = xml_GetAttr(root, "sid");
  return body;
}

void NWO_DispatchBodyChildren(XmlNode* root, CWirelane* transport, CNetworkProc* owner, const char* category) {
  for (int32_t i = 0; root && i < root->child_count; ++i) {
    XmlNode* child = root->children[i];
    if (!child || !child->name) continue;
    const char* name = child->name;
    if (std::strcmp(name, "message") == 0 || std::strcmp(name, "presence") == 0 || std::strcmp(name, "iq") == 0) {
      // Set here as well as in ProcessBody, so that stanzas count as activity even in a body
      // without an id.
      transport->lastRecvTick = NetNowMs();
      ENR_DispatchStanza(child, owner);
    } else {
      WL_LOG(category, "http Invalid top-level tag : %s", name);
    }
  }
}

std::string CHttpBindingTransport::Host() const {
  std::lock_guard<std::mutex> lock(textLock);
  return host;
}

void CHttpBindingTransport::SetHost(std::string value) {
  std::lock_guard<std::mutex> lock(textLock);
  host = std::move(value);
}

void CHttpBindingTransport::GetLocalIp(char* buffer, int32_t size) {
  // Part of the log-in: a close or a log-out ends it as it ends the log-in's other look-ups.
  if (owner && owner->closing) return;
  NWO_HttpTransportLocalIp(Host(), port, buffer, size, &localIpGivenUp);
}

void CHttpBindingTransport::GiveUpLocalIpOnClose() {
  // A stop for a lost connection leaves the check to its own bound, as before.
  if (owner && owner->closing) GiveUpLocalIp();
}

void CHttpBindingTransport::ResetLocalIpCheck() {
  localIpGivenUp = false;
  // As with the stopping mark: a stop of the owner's close that came before this reset holds.
  if (owner && owner->closing) GiveUpLocalIp();
}

bool CHttpBindingTransport::ParseReply(int32_t length, const char* text, const UnparsedReplyLog& log) {
  if (NWO_ParseBindingReply(text, length, &CHttpBindingTransport::OnBodyEnd, static_cast<CHttpBindingTransport*>(this)))
    return true;
  WL_LOG(log.category, "%s%s", log.text, NWO_MaskText(text ? text : "").c_str());
  NetworkErrorProc(CLOSE_NOT_WELL_FORMED);
  return false;
}

// Here self is the CHttpBindingTransport pointer that ParseReply passed as void*; a pointer of
// another class type might hold a different address.
void CHttpBindingTransport::OnBodyEnd(XmlNode* root, void* self) { static_cast<CHttpBindingTransport*>(self)->OnBody(root); }

// Opens a short-lived TCP connection to the host, through the system proxy when one is enabled,
// and asks it for its local address. If no connection comes about, buffer is left as it was; a
// null givenUp means no early end.
void NWO_HttpTransportLocalIp(const std::string& host, uint16_t port, char* buffer, int32_t size,
                              const std::atomic<bool>* givenUp) {
  if (host.empty() || !buffer || size <= 0) return;
  auto abandoned = [givenUp] { return givenUp && givenUp->load(); };
  const std::u16string wideHost = qv::Utf8ToUtf16(host);
  NWOS_ProxyInfo proxy{};
  proxy.header = {NWOS_ProxyInfo_GetVT(), 2};
  WCHAR proxyHost[512] = {};
  INT proxyPort = 0;
  BOOL enabled = FALSE;
  PALA_GetIEProxyInfo(proxyHost, 512, &proxyPort, &enabled);
  if (enabled && proxyHost[0] != 0) {
    const NWOS_ProxyInfo stored = NWO_GetProxySettings();
    proxy.nProxyType = 2;
    proxy.nPort = proxyPort;
    CopyWideFit(proxy.szHost, WideFieldView(proxyHost));
    CopyWideFit(proxy.szUser, WideFieldView(stored.szUser));
    CopyWideFit(proxy.szPassword, WideFieldView(stored.szPassword));
    proxy.nAuth = stored.szUser[0] != 0 ? 1 : 0;
    // Non-zero means proxyHost is not an address already, so it is looked up as a name.
    if (PALA_CheckIPAddrW(proxyHost) != 0) {
      const std::string address = NWO_LookUpIPv4(qv::Utf16ToUtf8(qv::WideView(proxyHost)), abandoned);
      CopyWideFit(proxy.szAddress, qv::Utf8ToUtf16(address));
    } else {
      CopyWideFit(proxy.szAddress, WideFieldView(proxyHost));
    }
  }
  CRefPtr<CTcpClient> side = CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("HttpLocalIp"));
  if (!side) return;
  side->GiveUpLookupsOn(givenUp);
  // The proxy look-up above may have been ended by givenUp, so no connection is tried then.
  if (abandoned()) return side->Close(true);
  if (side->Connect(wideHost.c_str(), port, &proxy) == 1) side->GetLocalIp(buffer, size);
  side->Close(true);
}

}  // namespace wirelane
