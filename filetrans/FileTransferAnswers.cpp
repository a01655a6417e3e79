// The answers of the file-transfer requests (upload and download starts, the upload
// activation, image downloads, forwards) and the eicms:ft IQs the server pushes (a file
// offered to the user, the receiver's answer to a file the user sent).
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basewell/basewell.h"
#include "filetrans/FileRequestClasses.h"
#include "heapwell/heapwell.h"
#include "core/dispatch/IqDispatch.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/SendQueue.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"
#include "core/xml/XmlNode.h"
#include "records/runtime/LocalRecord.h"
#include "filetrans/FileTransferAnswers.h"
#include "core/readers/ReaderText.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

using readers::HasText;
using readers::Is;
using readers::IsNoCase;

// mb[n]: the multi-byte text into an inline array; empty when missing.
template <size_t N> void Mb(WCHAR (&out)[N], const char* text) {
  // N is the array's capacity in characters. The last one is set to zero after the conversion, so
  // the text is ended even when it fills the array.
  out[0] = 0;
  if (text) PALA_MB2WC(out, text, static_cast<INT>(N));
  out[N - 1] = 0;
}

// copy[n]: the decoded text into an inline array; empty when missing or undecodable.
template <size_t N> void Copy(WCHAR (&out)[N], const char* text, int mode = 0) {
  // The array is emptied first, so each early return leaves an empty text rather than old
  // contents. CopyWideFit takes the array itself and fits the text into it.
  out[0] = 0;
  WCHAR* decoded = nullptr;
  if (!text || !PALA_TextDecodeW1(text, &decoded, mode) || !decoded) return;
  CopyWideFit(out, qv::WideView(decoded));
  PALA_FreeMemory(decoded);
}

// dup / text: a new owned wide text of the decoded text, or null.
WCHAR* Dup(const char* text) {
  // The decoder's buffer must go back through PALA_FreeMemory, so the record gets its own copy
  // from NWO_str_dup_w instead of that pointer.
  WCHAR* decoded = nullptr;
  if (!text || !PALA_TextDecodeW1(text, &decoded, 0) || !decoded) return nullptr;
  WCHAR* owned = NWO_str_dup_w(decoded);
  PALA_FreeMemory(decoded);
  return owned;
}

// Unlike Dup, this converts plain UTF-8 without the text decoding step. A missing text gives null,
// an empty one an owned empty text.
WCHAR* MbOwned(const char* text) {
  if (!text) return nullptr;
  const std::u16string wide = qv::Utf8ToUtf16(text);
  return NWO_str_dup_w(wide.c_str());
}

// A missing stamp gives 0.
int64_t Time(const char* text) {
  LONGLONG value = 0;
  if (text) PALA_IsoToUnixTime(text, &value);
  return value;
}

// Text that is no number also gives 0, so callers that must tell a missing value from a zero have
// to test the attribute itself first.
int32_t Number(const char* text) { return text ? std::atoi(text) : 0; }
int64_t Number64(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

// Person and group answers share the start readers, so both namespaces are accepted.
bool IsFtNamespace(const char* xmlns) { return Is(xmlns, "eicms:ft") || Is(xmlns, "eicms:gs:ft"); }

// The stream host's id, host and port into a host record; false when one is missing.
bool ReadStreamHost(XmlNode* streamHost, NWOS_FileHostInfo& host, uint8_t* ranged) {
  // The three attributes are checked before the first write, so a false return leaves the host
  // record untouched. The ranged flag is optional and numeric: "1" gives 1, while "0", a missing
  // attribute or a word such as "true" gives 0.
  const char* id = xml_GetAttr(streamHost, "id");
  const char* name = xml_GetAttr(streamHost, "host");
  const char* port = xml_GetAttr(streamHost, "port");
  if (!streamHost || !id || !name || !port) return false;
  Mb(host.szId, id);
  Mb(host.szHost, name);
  host.nPort = Number(port);
  if (ranged) *ranged = Number(xml_GetAttr(streamHost, "ranged")) != 0 ? 1 : 0;
  return true;
}

// Shared by the person and group upload classes. The parser can leave a record behind even when it
// fails, so it is freed here before the request ends with an error; on success the record goes
// into the result parameter and must not be freed.
template <class Request> void ReadSendStart(Request& request, XmlNode* iq, CNetworkProc* proc) {
  NWOS_FS_StartInfo* info = nullptr;
  if (ENR_FT_ParseSendStart(iq, &info) == 1) {
    request.SetResult(0, new CParam_NWOS_FS_StartInfo(info), true);
    return;
  }
  if (info) NWOS_FS_StartInfo_Free(info);
  request.IqError(iq, proc);
}

// The download counterpart of ReadSendStart, with the same rule: a record left by a failed parse
// is freed here, one that was accepted goes with the result.
template <class Request> void ReadRecvStart(Request& request, XmlNode* iq, CNetworkProc* proc) {
  NWOS_FR_StartInfo* info = nullptr;
  if (ENR_FT_ParseRecvStart(iq, &info) == 1) {
    request.SetResult(0, new CParam_NWOS_FR_StartInfo(info), true);
    return;
  }
  if (info) NWOS_FR_StartInfo_Free(info);
  request.IqError(iq, proc);
}

// Checked before an answer's content is read; an IQ lacking one of the three is treated as
// malformed.
bool HasIqAddresses(const XmlNode* iq) {
  return xml_GetAttr(iq, "type") && xml_GetAttr(iq, "from") && xml_GetAttr(iq, "to");
}

// Runs while the library loads, so pushed IQs of this namespace reach ENR_ProEicmsFT without a
// set-up call.
const bool g_registered = ENR_RegisterIqHandler("eicms:ft", &ENR_ProEicmsFT);

}  // namespace

// Reads an upload start answer and returns 1 when it can be used. *out is set right after the
// allocation, so a caller may get a partly filled record together with 0 and has to free it in
// both cases.
int32_t ENR_FT_ParseSendStart(XmlNode* iq, NWOS_FS_StartInfo** out) {
  NWOS_FS_StartInfo* info = NWOS_FS_StartInfo_New(1);
  *out = info;
  if (!info || !HasIqAddresses(iq) || !Is(xml_GetAttr(iq, "type"), "result")) return 0;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query || !IsFtNamespace(xml_GetAttr(query, "xmlns"))) return 0;
  const char* action = xml_GetChildAttr(query, "action", "type");
  if (!action) return 0;
  // The stream-host form of the answer, marked as mode 2; the branch below reads the token form,
  // mode 4.
  if (IsNoCase(action, "upload")) {
    // A status of "complete" means that no upload is needed. Such an answer is accepted without a
    // stream host and even without sid or fsid, and returns 1 before the host is looked for.
    info->nComplete = IsNoCase(xml_GetChildText(query, "status"), "complete") ? 1 : 0;
    info->nMode = 2;
    info->cSid = Dup(xml_GetChildText(query, "sid"));
    info->cFSid = Dup(xml_GetChildText(query, "fsid"));
    // This tests that the elements exist, not that they hold text, so an empty sid element passes
    // and may leave cSid null or empty.
    if ((!xml_GetChild(query, "sid") || !xml_GetChild(query, "fsid")) && !info->nComplete) return 0;
    if (const char* stamp = xml_GetChildText(query, "stamp")) info->llStamp = Time(stamp);
    if (info->nComplete) return 1;
    return ReadStreamHost(xml_GetChild(query, "streamhost"), info->stStreamHost, &info->bRanged) ? 1 : 0;
  }
  // Both actions bring a host and a token instead of a stream host. Missing ones do not fail the
  // parse here, unlike in ENR_FT_ParseRecvStart, so the user of the record has to expect empty
  // texts.
  if (IsNoCase(action, "create-task") || IsNoCase(action, "get-token")) {
    info->bRanged = 1;
    info->nMode = 4;
    info->cSid = Dup(xml_GetChildText(query, "sid"));
    info->nValue = 1;
    info->cFSid = Dup(xml_GetChildText(query, "fsid"));
    if (const char* host = xml_GetChildText(query, "host")) Mb(info->szHost, host);
    if (const char* token = xml_GetChildText(query, "token")) Mb(info->szToken, token);
    return 1;
  }
  return 0;
}

// Reads a download start answer. *out is null until the addresses and type have passed, so an
// early failure leaves nothing to free; after that the caller owns the record even when 0 is
// returned.
int32_t ENR_FT_ParseRecvStart(XmlNode* iq, NWOS_FR_StartInfo** out) {
  *out = nullptr;
  if (!HasIqAddresses(iq) || !Is(xml_GetAttr(iq, "type"), "result")) return 0;
  NWOS_FR_StartInfo* info = NWOS_FR_StartInfo_New(1);
  *out = info;
  if (!info) return 0;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query || !IsFtNamespace(xml_GetAttr(query, "xmlns"))) return 0;
  const char* action = xml_GetChildAttr(query, "action", "type");
  if (!action) return 0;
  if (IsNoCase(action, "download")) {
    const char* sid = xml_GetChildText(query, "sid");
    // A download cannot go on without its sid and stream host, so either one missing fails the
    // answer. The fsid is optional in this form.
    if (!HasText(sid)) return 0;
    Mb(info->szSid, sid);
    if (!ReadStreamHost(xml_GetChild(query, "streamhost"), info->stStreamHost, &info->bRanged)) return 0;
    info->nMode = 2;
    if (const char* fsid = xml_GetChildText(query, "fsid")) Mb(info->szFSid, fsid);
    return 1;
  }
  if (IsNoCase(action, "get-token")) {
    const char* sid = xml_GetChildText(query, "sid");
    const char* fsid = xml_GetChildText(query, "fsid");
    const char* host = xml_GetChildText(query, "host");
    const char* token = xml_GetChildText(query, "token");
    // All four texts must be present and not empty, and they are checked together before the first
    // is stored.
    if (!HasText(sid) || !HasText(fsid) || !HasText(host) || !HasText(token)) return 0;
    Mb(info->szSid, sid);
    Mb(info->szFSid, fsid);
    Mb(info->szHost, host);
    Mb(info->szToken, token);
    info->bRanged = 1;
    info->nMode = 4;
    return 1;
  }
  return 0;
}

void CIqSendFile::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadSendStart(*this, iq, proc); }
void CIqGroupSendFile::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadSendStart(*this, iq, proc); }
void CIqRecvFile::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadRecvStart(*this, iq, proc); }
void CIqGroupRecvFile::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadRecvStart(*this, iq, proc); }

// Reads the answer to an upload activation. A missing type or "error" ends the request with an
// error, while a type other than "result" returns without ending the request at all.
void CIqSendFileActive::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const char* type = xml_GetAttr(iq, "type");
  if (!type || Is(type, "error")) {
    IqError(iq, proc);
    return;
  }
  if (!Is(type, "result")) return;
  XmlNode* query = xml_GetChild(iq, "query");
  const char* sid = xml_GetChildText(query, "sid");
  if (!query || !IsFtNamespace(xml_GetAttr(query, "xmlns")) || !sid) {
    IqError(iq, proc);
    return;
  }
  NWOS_FS_ActiveInfo* info = NWOS_FS_ActiveInfo_New(1);
  if (!info) return;
  Mb(info->szSid, sid);
  // The range is optional, and so is each of its attributes: <range offset='65536'/> sets llOffset
  // to 65536 and leaves llLength as the new record had it.
  if (XmlNode* range = xml_GetChild(query, "range")) {
    if (const char* offset = xml_GetAttr(range, "offset")) info->llOffset = Number64(offset);
    if (const char* length = xml_GetAttr(range, "length")) info->llLength = Number64(length);
  }
  // Without a status element nComplete keeps its initial value; with one it becomes 1 for
  // "complete" and 0 for other text.
  if (xml_GetChild(query, "status")) info->nComplete = IsNoCase(xml_GetChildText(query, "status"), "complete") ? 1 : 0;
  SetResult(0, new CParam_NWOS_FS_ActiveInfo(info), true);
}

void CIqRecvFileByImageId::IqResult(XmlNode* iq, CNetworkProc* proc) { FT_ReadImageAnswer(*this, iq, proc, false); }

namespace {
// Null until the group readers register theirs; atomic because registration and answers may come
// from different threads.
std::atomic<GroupImageAnswerReader> g_groupImageAnswerReader{nullptr};
}  // namespace

void FT_SetGroupImageAnswerReader(GroupImageAnswerReader reader) { g_groupImageAnswerReader.store(reader); }

void CIqGroupFSDownloadFileByImageId::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // The pointer is loaded once, so the test and the call use the same reader. With none registered
  // the answer is passed over.
  if (GroupImageAnswerReader reader = g_groupImageAnswerReader.load()) reader(*this, iq, proc);
}

// Reads an image download answer into a start record plus the file's details. The group flag
// additionally admits the group namespace; it does not exclude the plain one.
void FT_ReadImageAnswer(CRequest& request, XmlNode* iq, CNetworkProc* proc, bool group) {
  if (!HasIqAddresses(iq)) {
    request.IqError(iq, proc);
    return;
  }
  const char* type = xml_GetAttr(iq, "type");
  if (Is(type, "error")) {
    request.IqError(iq, proc);
    return;
  }
  if (!Is(type, "result")) return;
  NWOS_FR_StartByImageIdInfo* info = NWOS_FR_StartByImageIdInfo_New(1);
  if (!info) return;
  // The way out for each failure after the allocation: it frees the record and ends the request
  // with an error. It must not be used after SetResult, when the record belongs to the result.
  auto fail = [&] {
    NWOS_FR_StartByImageIdInfo_Free(info);
    request.IqError(iq, proc);
  };
  XmlNode* query = xml_GetChild(iq, "query");
  const char* action = xml_GetChildAttr(query, "action", "type");
  const char* xmlns = xml_GetAttr(query, "xmlns");
  if (!query || !(Is(xmlns, "eicms:ft") || (group && Is(xmlns, "eicms:gs:ft"))) || !action) return fail();
  XmlNode* file = xml_GetChild(query, "file");
  const char* size = xml_GetAttr(file, "size");
  const char* hash = xml_GetAttr(file, "hash");
  // Called only after a branch has checked file, size and hash. The sender and source-cid are
  // optional and leave their fields alone when missing.
  auto readCommon = [&] {
    info->llSize = Number64(size);
    Mb(info->szHash, hash);
    Mb(info->szImgId, xml_GetAttr(file, "imgid"));
    if (XmlNode* sender = xml_GetChild(query, "sender")) {
      Mb(info->szSender, sender->text);
      Copy(info->szSenderName, xml_GetAttr(sender, "name"));
    }
    if (const char* cid = xml_GetChildText(query, "source-cid")) Mb(info->szSourceCid, cid);
  };
  NWOS_FR_StartInfo& start = info->stStartInfo;
  const char* sid = xml_GetChildText(query, "sid");
  const char* fsid = xml_GetChildText(query, "fsid");
  // This action brings a stream host (mode 2), the one below a host and token (mode 4), the same
  // pair of modes as in ENR_FT_ParseRecvStart.
  if (IsNoCase(action, "download_msg_file")) {
    XmlNode* streamHost = xml_GetChild(query, "streamhost");
    if (!HasText(sid) || !file || !streamHost || !HasText(fsid) || !size || !hash) return fail();
    Mb(start.szFSid, fsid);
    Mb(start.szSid, sid);
    // The sids are already stored when this can fail; that does no harm, since fail drops the
    // whole record.
    if (!ReadStreamHost(streamHost, start.stStreamHost, &start.bRanged)) return fail();
    start.nMode = 2;
    readCommon();
  } else if (IsNoCase(action, "download_img_file")) {
    const char* host = xml_GetChildText(query, "host");
    const char* token = xml_GetChildText(query, "token");
    if (!HasText(sid) || !HasText(fsid) || !HasText(host) || !HasText(token) || !file || !size || !hash)
      return fail();
    Mb(start.szSid, sid);
    Mb(start.szFSid, fsid);
    Mb(start.szHost, host);
    Mb(start.szToken, token);
    start.bRanged = 1;
    start.nMode = 4;
    readCommon();
  } else {
    return fail();
  }
  request.SetResult(0, new CParam_NWOS_FR_StartByImageIdInfo(info), true);
}

// Reads the answer to a forward, whose only content is the sid the forwarded file got. Only the
// plain namespace is accepted here.
void CIqRecvFileForward::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const char* type = xml_GetAttr(iq, "type");
  if (!type || Is(type, "error")) {
    IqError(iq, proc);
    return;
  }
  if (!Is(type, "result")) return;
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* newSid = xml_GetChild(query, "new-sid");
  if (!query || !Is(xml_GetAttr(query, "xmlns"), "eicms:ft") || !newSid) {
    IqError(iq, proc);
    return;
  }
  NWOS_String* record = NWOS_String_New(1);
  if (!record) return;
  // An empty or undecodable new-sid can leave the string null while the result is still reported
  // with code 0, so its reader has to check for null.
  record->string = Dup(newSid->text);
  SetResult(0, new CParam_NWOS_String(record), true);
}

// Sorts the IQs the server sends on its own: "push" offers a file, "notify" reports on a sent one.
// Other actions are ignored without an answer.
void ENR_ProEicmsFT(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = xml_GetChild(iq, "query");
  const char* action = xml_GetChildAttr(query, "action", "type");
  if (Is(action, "push"))
    ENR_FT_ProFileComing(iq, proc);
  else if (Is(action, "notify"))
    ENR_FT_ProRecvStatus(iq, proc);
}

namespace {

// Shared by both pushes. Name and description go through the text decoder, the hash is converted
// as it stands, and missing attributes become empty texts or 0.
void ReadFileInfo(XmlNode* file, NWOS_File_Info& info) {
  Copy(info.szFileName, xml_GetAttr(file, "name"));
  info.llSize = Number64(xml_GetAttr(file, "size"));
  Mb(info.szHash, xml_GetAttr(file, "hash"));
  info.llDate = Time(xml_GetAttr(file, "date"));
  Copy(info.szDesc, xml_GetChildText(file, "desc"));
}

// Turns the receiver element into the record's target lists. The texts and the buddy array are
// newly allocated and belong to the record afterwards.
void ReadTos(XmlNode* receiver, NWOS_TosInfo& tos) {
  if (!receiver) return;
  const char* company = xml_GetChildText(receiver, "company");
  // A company-wide target replaces the single lists: with "1" the depts, titles, groups and users
  // are not read, while with "0" or no company element they are.
  if (company && Number(company) != 0) {
    tos.stLocalTos.nCompany = 1;
  } else {
    tos.stLocalTos.cDepts = MbOwned(xml_GetChildText(receiver, "depts"));
    tos.stLocalTos.cTitles = MbOwned(xml_GetChildText(receiver, "titles"));
    tos.stLocalTos.cGroups = MbOwned(xml_GetChildText(receiver, "groups"));
    tos.stLocalTos.cUsers = MbOwned(xml_GetChildText(receiver, "users"));
  }
  tos.cTo_none = MbOwned(xml_GetChildText(receiver, "none"));
  // Buddies are counted first to size the array and filled in a second pass. Both passes must use
  // the same name test, or the index could run past the array.
  uint32_t buddies = 0;
  for (int32_t i = 0; i < receiver->child_count; ++i)
    if (IsNoCase(receiver->children[i]->name, "buddy")) ++buddies;
  if (buddies == 0) return;
  tos.pToBudList = NWOS_BuddyTosInfo_New(buddies);
  if (!tos.pToBudList) return;
  // Set only after the allocation succeeded, so the count does not promise entries that are not
  // there.
  tos.nToBudListNum = buddies;
  uint32_t at = 0;
  for (int32_t i = 0; i < receiver->child_count; ++i) {
    XmlNode* child = receiver->children[i];
    if (!IsNoCase(child->name, "buddy")) continue;
    NWOS_BuddyTosInfo& buddy = tos.pToBudList[at++];
    buddy.cBudID = MbOwned(xml_GetAttr(child, "id"));
    buddy.cDepts = MbOwned(xml_GetChildText(child, "depts"));
    buddy.cTitles = MbOwned(xml_GetChildText(child, "titles"));
    buddy.cUsers = MbOwned(xml_GetChildText(child, "users"));
  }
}

}  // namespace

// Turns a pushed file offer into a record and reports it as kind 130. An offer lacking a required
// part is dropped silently, before anything is allocated.
void ENR_FT_ProFileComing(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* sender = xml_GetChild(query, "sender");
  XmlNode* form = xml_GetChild(query, "form");
  XmlNode* file = xml_GetChild(query, "file");
  const char* sid = xml_GetChildText(query, "sid");
  const char* stamp = xml_GetChildText(query, "stamp");
  const char* name = xml_GetAttr(file, "name");
  if (!HasText(sid) || !sender || !HasText(sender->text) || !form || !HasText(form->text) || !HasText(stamp) ||
      !HasText(name) || !xml_GetAttr(file, "size") || !xml_GetAttr(file, "hash") || !xml_GetAttr(file, "date"))
    return;
  NWOS_FT_FileComing* record = NWOS_FT_FileComing_New(1);
  if (!record) return;
  WCHAR senderName[100] = {};
  if (const char* named = xml_GetAttr(sender, "name")) Copy(senderName, named);
  // The reading side of the form SendFile writes: chat is 1 and muc is 2 with its room. Another
  // text such as "man" leaves the form type at its initial value.
  if (Is(form->text, "chat")) {
    record->bFormType = 1;
  } else if (Is(form->text, "muc")) {
    record->bFormType = 2;
    Mb(record->szRoomId, xml_GetAttr(form, "roomid"));
  }
  // The position in this list is the value stored, so "audio" gives 3. The order must not change,
  // and a new name also needs the loop's limit raised. An unknown or missing type leaves bSendType
  // alone.
  static const char* const kTypes[] = {"normal", "simg", "uface", "audio", "video"};
  const char* fileType = xml_GetAttr(form, "type");
  for (uint8_t i = 0; i < 5; ++i)
    if (Is(fileType, kTypes[i])) record->bSendType = i;
  Mb(record->szImgId, xml_GetAttr(form, "imgid"));
  ReadFileInfo(file, record->stFileInfo);
  record->nNum = Number(xml_GetAttr(file, "num"));
  record->nPack = Number(xml_GetAttr(file, "pack"));
  if (XmlNode* abbr = xml_GetChild(file, "img-abbr")) {
    Mb(record->stImageAbbr.szType, xml_GetChildText(abbr, "type"));
    INT length = 0;
    BYTE* bytes = nullptr;
    // The decoder's return value is passed over by the comma; only a buffer and a positive length
    // count. A thumbnail that cannot be decoded is left out and the offer is still reported.
    if (const char* binval = xml_GetChildText(abbr, "binval");
        binval && (PALA_Base64Decode1(binval, &length, &bytes), bytes) && length > 0) {
      // Two zero bytes follow the image without being counted: 300 bytes take a block of 302, and
      // the stored length stays 300. The copy belongs to the record, and the decoder's buffer is
      // freed separately below.
      auto* block = static_cast<BYTE*>(NWO_alloc(static_cast<uint32_t>(length) + 2));
      if (block) {
        std::memcpy(block, bytes, static_cast<size_t>(length));
        block[length] = block[length + 1] = 0;
        record->stImageAbbr.cImg_abbr_Buffer = block;
        record->stImageAbbr.nImgAbbrLength = static_cast<uint32_t>(length);
      }
    }
    if (bytes) PALA_FreeMemory(bytes);
  }
  Mb(record->szSid, sid);
  Copy(record->szSenderJid, sender->text);
  CopyWideFit(record->szSenderName, qv::WideView(senderName));
  record->llStamp = Time(stamp);
  ReadTos(xml_GetChild(query, "receiver"), record->stTos);
  // The record is freed as soon as this returns, so nothing may keep the pointer beyond the call.
  APF_CallbackHandler(proc, 130, 0, nullptr, record, nullptr);
  NWOS_FT_FileComing_Free(record);
}

// Handles a receiver's answer to a sent file: it acknowledges the push to the server, then reports
// the status as kind 126. An incomplete push is dropped and not acknowledged.
void ENR_FT_ProRecvStatus(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* status = xml_GetChild(query, "status");
  XmlNode* file = xml_GetChild(query, "file");
  const char* sid = xml_GetChildText(query, "sid");
  const char* mid = xml_GetChildText(query, "mid");
  const char* receiver = xml_GetChildText(query, "receiver");
  const char* stamp = xml_GetChildText(query, "stamp");
  const char* statusType = xml_GetAttr(status, "type");
  if (!HasText(sid) || !HasText(mid) || !HasText(receiver) || !HasText(stamp) || !statusType || !file ||
      !xml_GetAttr(file, "name") || !xml_GetAttr(file, "size") || !xml_GetAttr(file, "hash") ||
      !xml_GetAttr(file, "date"))
    return;
  const char* from = xml_GetAttr(iq, "from");
  const char* to = xml_GetAttr(iq, "to");
  // The acknowledgement goes out before the record is made, so it does not depend on the
  // allocation or the callback. It needs both addresses and a send queue; without them the status
  // is still reported.
  if (from && to && proc && proc->queue()) {
    // The addresses are swapped, because the push's "to" is the user who now answers. A missing id
    // is sent back as an empty one.
    const CXMLEncodeStringA fromText(to), toText(from), idText(xml_GetAttr(iq, "id") ? xml_GetAttr(iq, "id") : "");
    const CXMLEncodeStringA midText(mid);
    const std::string ack = std::string("<iq type='set' from='") + fromText.c_str() + "' to='" + toText.c_str() +
                            "' id='" + idText.c_str() + "'><query xmlns='eicms:ft'><action type='receive'/><mid>" +
                            midText.c_str() + "</mid></query></iq>";
    proc->queue()->WriteString(ack.c_str(), 0, nullptr);
  }
  NWOS_Ft_RecvStatusInfo* record = NWOS_Ft_RecvStatusInfo_New(1);
  if (!record) return;
  // The sid is a narrow text in this record, unlike its neighbours, so it is copied without
  // conversion; snprintf cuts a long one and still ends it.
  std::snprintf(record->szSid, sizeof record->szSid, "%s", sid);
  Mb(record->szReceiver, receiver);
  record->llStamp = Time(stamp);
  Mb(record->szMid, mid);
  // "success" gives 0, "cancel" 1, and any other status type 2.
  record->bStatus = Is(statusType, "success") ? 0 : Is(statusType, "cancel") ? 1 : 2;
  ReadFileInfo(file, record->stFileInfo);
  record->nNum = Number(xml_GetAttr(file, "num"));
  record->nPack = Number(xml_GetAttr(file, "pack"));
  APF_CallbackHandler(proc, 126, 0, nullptr, record, nullptr);
  // As with the file offer, the record lives only until the callback returns.
  NWOS_Ft_RecvStatusInfo_Free(record);
}

}  // namespace wirelane
