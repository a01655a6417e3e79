/*
 * Turns the server's answers to the log-in requests into result codes and records for the waiting
 * request. Each IqResult first sorts the answer by its type attribute, then either sets a result
 * with its carrier or goes on to IqError. Token and HTTP sign-in share one reader, steered by a
 * SignForm, and one error reader that maps condition names to codes and adds the servers of a
 * redirect. A session that already exists is reported as an event instead of a result.
 */
#include "core/transport/LoginResults.h"

#include <strings.h>

#include <cstring>

#include "basewell/basewell.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/SessionProc.h"
#include "core/dispatch/NetworkProc.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "records/NWOS.h"

namespace wirelane {
namespace {

// Has to equal the code that kLoginConditions gives the redirect condition; only with this code
// does ReadSignError read a server list.
constexpr int32_t kRedirectCode = 101;
constexpr int32_t kUnknownCondition = 109;

constexpr const char* kBindNamespace = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr const char* kSessionNamespace = "urn:ietf:params:xml:ns:xmpp-session";

// The entry of the server set that a protocol code selects, or null.
NWOS_ServerInfo* EntryOf(NWOS_VUVServer* servers, int32_t proto) {
  switch (proto) {
    case 1: return &servers->stTcp;
    case 2: return &servers->stHttp;
    case 3: return &servers->stHttps;
    case 4: return &servers->stWs;
    default: return nullptr;
  }
}

bool AttrIs(const XmlNode* node, const char* name, const char* value) {
  const char* text = xml_GetAttr(node, name);
  return text && std::strcmp(text, value) == 0;
}

// The sign-in answers of both families, which differ in their buffer sizes and in whom
// they tell of an existing session.
struct SignForm {
  // The character limit for converting the "to" address; it must not exceed the 512 characters of
  // the buffer in ReadSignResult.
  int32_t jidChars;
  // When true, an "error" child makes even an answer of type "result" a failure, before "to" and
  // "jid" are looked at.
  bool errorChildMeansError;
};

// The pair of "to" attribute and "jid" child decides: "to" alone is a success for that address, a
// non-empty "jid" alone means an existing session, and both, neither or an empty "jid" go to the
// error path.
void ReadSignResult(CRequest& request, XmlNode* iq, CNetworkProc* sessionTarget, const SignForm& form) {
  if (form.errorChildMeansError && xml_GetChild(iq, "error")) {
    request.IqError(iq, sessionTarget);
    return;
  }
  const char* to = xml_GetAttr(iq, "to");
  XmlNode* jid = xml_GetChild(iq, "jid");
  if (to && !jid) {
    NWOS_LoginRes* login = NWOS_LoginRes_New(1);
    if (!login) return;
    WCHAR bare[512] = {};
    if (std::strchr(to, '/'))
      PALA_StripJidW1(to, bare, form.jidChars);
    else
      PALA_MB2WC(bare, to, form.jidChars);
    login->pszJID = NWO_str_dup_w(bare);
    login->nForceModify = 0;
    request.SetResult(REQUEST_OK, new CParam_LoginRes(login), true);
    return;
  }
  if (!to && jid && jid->text && *jid->text) {
    // The server keeps a session of this account: that is an event of its own, and the
    // request goes without its callback.
    request.invalid = true;
    NWO_ReportSessionExists(sessionTarget, jid->text);
    return;
  }
  // With no "error" child in the answer this ends as REQUEST_NO_ERROR_INFO.
  request.IqError(iq, sessionTarget);
}

void ReadSignError(CRequest& request, XmlNode* iq) {
  XmlNode* error = xml_GetChild(iq, "error");
  if (!error) {
    request.SetResult(REQUEST_NO_ERROR_INFO, nullptr, true);
    return;
  }
  const int32_t code = NWO_LoginErrorCode(xml_GetAttr(error, "condition"));
  if (code != kRedirectCode) {
    request.SetResult(code, nullptr, true);
    return;
  }
  // The redirect code is reported even without a record: the carrier stays null if none could be
  // made, and pVUVServer is null when the answer names no usable server.
  CParam_LoginRes* carrier = nullptr;
  if (NWOS_LoginRes* login = NWOS_LoginRes_New(1)) {
    login->nForceModify = 0;
    login->pVUVServer = ParseAuthItemNotFindServerNode(xml_GetChild(error, "eimserver"));
    carrier = new CParam_LoginRes(login);
  }
  request.SetResult(code, carrier, true);
}

// The type test of the sign-in answers: a missing type counts as an error.
void ReadSign(CRequest& request, XmlNode* iq, CNetworkProc* proc, CNetworkProc* sessionTarget, const SignForm& form) {
  switch (AnswerTypeOf(iq)) {
    case AnswerType::Result: ReadSignResult(request, iq, sessionTarget, form); return;
    case AnswerType::Error:
    case AnswerType::Missing: request.IqError(iq, proc); return;
    // Any other type sets no result and leaves the request as it is.
    case AnswerType::Other: return;
  }
}

}  // namespace

// The comparison is case-sensitive, so "Result" counts as Other, not as Result.
AnswerType AnswerTypeOf(const XmlNode* iq) {
  const char* type = xml_GetAttr(iq, "type");
  if (!type) return AnswerType::Missing;
  if (std::strcmp(type, "result") == 0) return AnswerType::Result;
  if (std::strcmp(type, "error") == 0) return AnswerType::Error;
  return AnswerType::Other;
}

// Compares without regard to case, and the first match in the table wins. A null or empty
// condition gives REQUEST_NO_ERROR_INFO, a name that is not in the table 109.
int32_t NWO_LoginErrorCode(const char* condition) {
  if (!condition || !*condition) return REQUEST_NO_ERROR_INFO;
  for (const LoginCondition& c : kLoginConditions)
    if (strcasecmp(condition, c.name) == 0) return c.code;
  return kUnknownCondition;
}

// Returns a new set that the caller owns, or null when no item has both a protocol and a host. If
// two items name the same protocol, the later one overwrites the earlier; a missing port becomes
// 0.
NWOS_VUVServer* ParseAuthItemNotFindServerNode(XmlNode* eimserver) {
  if (!eimserver) return nullptr;
  NWOS_VUVServer* servers = NWOS_VUVServer_New(1);
  if (!servers) return nullptr;
  servers->bRedirect = 1;
  int32_t counted = 0;
  for (int32_t i = 0; i < eimserver->child_count; ++i) {
    XmlNode* item = eimserver->children[i];
    if (!item || !item->name || strcasecmp(item->name, "item") != 0) continue;
    const char* proto = xml_GetAttr(item, "proto");
    const char* host = xml_GetAttr(item, "host");
    if (!proto || !*proto || !host || !*host) continue;
    // Counted before the protocol is checked: a list whose only item has an unknown protocol still
    // returns a set with bRedirect 1, though no entry was filled.
    ++counted;
    const int32_t code = NWO_GetServerProtoType(proto);
    NWOS_ServerInfo* entry = EntryOf(servers, code);
    if (!entry) {
      WL_LOG("client_debug", "proto is invalid");
      continue;
    }
    PALA_MB2WC(entry->szHost, host, static_cast<INT>(std::size(entry->szHost)));
    entry->wPort = static_cast<uint16_t>(xml_GetAttrIntValue(item, "port", 0));
    entry->nProto = code;
  }
  if (counted == 0) {
    NWOS_VUVServer_Free(servers);
    return nullptr;
  }
  return servers;
}

void NWO_ReportSessionExists(CNetworkProc* proc, const char* jid) {
  if (!jid) return;
  NWOS_ExistSessionInfo* info = NWOS_ExistSessionInfo_New(1);
  if (!info) return;
  const INT chars = static_cast<INT>(std::size(info->szJid));
  // Splits at the first slash: "a@b/x/y" gives the resource "x/y". Without a slash szResource is
  // not written.
  if (const char* slash = std::strchr(jid, '/')) {
    PALA_StripJidW1(jid, info->szJid, chars);
    PALA_MB2WC(info->szResource, slash + 1, static_cast<INT>(std::size(info->szResource)));
  } else {
    PALA_MB2WC(info->szJid, jid, chars);
  }
  APF_CallbackHandler(proc, SESSIONEXIST, 0, nullptr, info, nullptr);
  // Freed as soon as the handler returns, so whatever is needed longer has to be copied during the
  // call.
  NWOS_ExistSessionInfo_Free(info);
}

void CIqAuth::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadSign(*this, iq, proc, proc, {256, false}); }

void CIqAuth::IqError(XmlNode* iq, CNetworkProc*) { ReadSignError(*this, iq); }

// Differs from CIqAuth in three ways: room for 512 characters, an "error" child that overrides the
// type, and the session event going to the request's owner instead of the object that delivered
// the answer.
void CIqHttpSign::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadSign(*this, iq, proc, owner, {512, true}); }

void CIqHttpSign::IqError(XmlNode* iq, CNetworkProc*) { ReadSignError(*this, iq); }

void CIqResBind::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const AnswerType type = AnswerTypeOf(iq);
  if (type == AnswerType::Other) return;
  if (type == AnswerType::Result) {
    XmlNode* bind = xml_GetChild(iq, "bind");
    // The namespace has to match exactly. A result with another namespace or without a JID falls
    // through to IqError, as does an answer without a type.
    const char* jid = bind && AttrIs(bind, "xmlns", kBindNamespace) ? xml_GetChildText(bind, "jid") : nullptr;
    if (jid && *jid) {
      WCHAR bare[128] = {};
      PALA_StripJidW1(jid, bare, static_cast<INT>(std::size(bare)));
      SetResult(REQUEST_OK, new CParam_WString(bare), true);
      return;
    }
  }
  IqError(iq, proc);
}

void CIqSession::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const AnswerType type = AnswerTypeOf(iq);
  if (type == AnswerType::Other) return;
  XmlNode* session = xml_GetChild(iq, "session");
  if (type != AnswerType::Result || !AttrIs(session, "xmlns", kSessionNamespace)) {
    IqError(iq, proc);
    return;
  }
  NWOS_LoginRes* login = NWOS_LoginRes_New(1);
  if (!login) return;
  login->nForceModify = 0;
  // The JID comes from the session object's log-in information, not from the answer; with another
  // kind of network object, or before that information exists, pszJID is not set.
  auto* process = dynamic_cast<CSessionProc*>(proc);
  if (process && process->GetLoginInfo()) login->pszJID = NWO_str_dup_w(process->UserJid().c_str());
  const char* force = xml_GetChildAttr(session, "password", "force_modify");
  // Accepts just the texts "0" and "1", so '1' - '0' stores 1; anything else, such as "true",
  // keeps the 0 set above.
  if (force && (std::strcmp(force, "0") == 0 || std::strcmp(force, "1") == 0)) login->nForceModify = force[0] - '0';
  SetResult(REQUEST_OK, new CParam_LoginRes(login), true);
}

void CIqSyncSetPswd::IqResult(XmlNode* iq, CNetworkProc* proc) {
  switch (AnswerTypeOf(iq)) {
    case AnswerType::Result: SetResult(REQUEST_OK, nullptr, true); return;
    case AnswerType::Error: IqError(iq, proc); return;
    case AnswerType::Other:
    // Unlike the other answers here, one without a type is not an error: no result is set.
    case AnswerType::Missing: return;
  }
}

}  // namespace wirelane
