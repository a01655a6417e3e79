/*
 * Turns shared-folder requests and listing chunks from peers into records, and hands them to the
 * application or to the request waiting for them. A chunk is base64 text around compressed XML:
 * the addressing fields are read first, then the chunk is unpacked and parsed, and the parser's
 * callback builds the tree of entries. ENR_ProEicmsMediaData is the entry for media data and
 * splits a peer's question from a delivered chunk by the iq type. CIqFShare::IqResult is the entry
 * for answers to an own request and gathers later chunks in the result it already holds.
 */
#include "stanza/FolderShare.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "basewell/basewell.h"
#include "core/http/SideLibraries.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "stanza/RequestClasses.h"
#include "core/util/WirelaneLog.h"
#include "core/xml/XMLParse.h"
#include "records/NWOS.h"
#include "records/runtime/RecordArray.h"
#include "stanza/MediaSignal.h"
#include "stanza/ReaderText.h"
#include "core/util/TextFit.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

constexpr const char* kProfileType = "share_folder_profile";

// The asking or answering peer: the from address without its resource.
template <size_t N> void ReadPeer(WCHAR (&out)[N], const char* from) {
  char bare[128] = {};
  PALA_StripJid1(from, bare, sizeof(bare));
  CopyDecoded(out, bare);
}

// The target must not be null; both callers test it first. The three texts hang on the query
// record as pointers and go with it.
void ReadTarget(NWOS_FShare_Query& query, const XmlNode* target) {
  query.pszNode = DecodedText(xml_GetAttr(target, "node"));
  query.pszDirectory = DecodedText(xml_GetAttr(target, "share_dir"));
  query.pszFolder = DecodedText(target->text);
}

// The unpacked profile chunk, or empty when it cannot be had.
std::vector<uint8_t> Unpack(const char* base64) {
  BYTE* packed = nullptr;
  INT packedLength = 0;
  std::vector<uint8_t> out;
  if (PALA_Base64Decode1(base64, &packedLength, &packed) != 0 || !packed || packedLength <= 0) {
    PALA_FreeMemory(packed);
    return out;
  }
  // Starts with five times the packed size and doubles while the answer is 2: 1000 packed bytes
  // try 5000, then 10000, then 20000. The 64-bit type keeps these products from overflowing.
  int64_t capacity = static_cast<int64_t>(packedLength) * 5;
  for (;;) {
    // Tested before the resize, so no attempt allocates more than the limit, and the doubling is
    // bound to end.
    if (capacity > kMaxProfileBytes) {
      out.clear();
      break;
    }
    out.resize(static_cast<size_t>(capacity));
    int32_t length = static_cast<int32_t>(capacity);
    const int32_t answer = NWO_ZipUncompressBuffer(packed, packedLength, out.data(), &length);
    if (answer == 2) {
      capacity *= 2;
      continue;
    }
    // The length goes in as the capacity and comes back as the real size, so it is checked against
    // the buffer before the vector is cut to it.
    if (answer != 0 || length < 0 || length > capacity) {
      out.clear();
    } else {
      out.resize(static_cast<size_t>(length));
    }
    break;
  }
  PALA_FreeMemory(packed);
  return out;
}

// The entries of parent's d and f children into a new array.
void ReadEntries(const XmlNode* parent, NWOS_FShareFolder** entries, uint32_t* count) {
  if (parent->child_count <= 0) return;
  NWOS_FShareFolder* block = NWOS_FShareFolder_New(static_cast<uint32_t>(parent->child_count));
  if (!block) return;
  uint32_t taken = 0;
  ForEachChild(parent, [&](XmlNode* child) {
    // A refused child returns 0 before its slot is written, so the next child can use the same
    // slot.
    if (ENR_ParseFShareEntry(child, &block[taken])) ++taken;
  });
  // With nothing taken, the caller's pointer and count stay as they were.
  if (taken == 0) {
    NWOS_FShareFolder_Free(block);
    return;
  }
  // Slots past the taken ones stay empty and go with the block.
  *entries = block;
  *count = taken;
}

}  // namespace

// Fills one entry and returns 1, or returns 0 for an element that is neither d nor f. A folder has
// its name in the attribute n, a file in its element text.
int32_t ENR_ParseFShareEntry(const XmlNode* element, NWOS_FShareFolder* entry) {
  if (!element || !entry) return 0;
  const bool dir = TextIs(element->name, "d");
  if (!dir && !TextIs(element->name, "f")) return 0;
  NWOS_FShareNode& node = entry->stNode;
  node.nIsDir = dir ? 1 : 0;
  if (const char* t = xml_GetAttr(element, "t")) node.llTime = Number64Of(t);
  if (const char* s = xml_GetAttr(element, "s")) node.llSize = Number64Of(s);
  if (dir) {
    node.pszName = DecodedText(xml_GetAttr(element, "n"));
    // Calls back into this function for each child, so every folder level gets an array of its
    // own.
    ReadEntries(element, &entry->pFolders, &entry->nFoldersNum);
  } else {
    node.pszName = DecodedText(element->text);
  }
  return 1;
}

void ENR_OnShareFolderProfile(XmlNode* element, void* user) {
  // The user pointer is the record that ENR_ParseFillShareFolderProfile registered with the
  // parser.
  auto* info = static_cast<NWOS_FShareFolderInfo*>(user);
  if (!element || !info || !TextIs(element->name, "profile") || element->child_count <= 0) return;
  ReadEntries(element, &info->pFolders, &info->nFoldersNum);
}

// Returns 1 only when the profile was parsed. On 0 the record can still hold the query fields, and
// index and count may be null if the caller does not need them.
int32_t ENR_ParseFillShareFolderProfile(int32_t* index, XmlNode* iq, NWOS_FShareFolderInfo* info, int32_t* count) {
  XmlNode* data = xml_GetChild(xml_GetChild(iq, "query"), "data");
  const XmlNode* target = xml_GetChild(data, "target");
  const char* from = xml_GetAttr(iq, "from");
  if (!info || !target || !target->text || !AttrEquals(data, "type", kProfileType) || !from) return 0;
  NWOS_FShare_Query& query = info->stQuery;
  ReadPeer(query.szJid, from);
  CopyDecoded(query.szId, xml_GetAttr(iq, "id"));
  CopyDecoded(query.szVer, xml_GetAttr(data, "ver"));
  ReadTarget(query, target);

  // The query part is filled before the chunk is examined, so an answer carrying only an error
  // still tells which peer and folder it concerns.
  const XmlNode* encode = xml_GetChild(data, "encode");
  const XmlNode* folder = xml_GetChild(data, "folder");
  if (!encode || !encode->text || !folder || !folder->text) return 0;
  // The attribute num is the number of chunks and the element text is this chunk's index: num 3
  // with text 2 sets count to 3 and index to 2.
  if (count && xml_GetAttr(encode, "num")) *count = NumberOf(xml_GetAttr(encode, "num"));
  if (index) *index = NumberOf(encode->text);

  const std::vector<uint8_t> profile = Unpack(folder->text);
  // Every failure to unpack arrives as an empty vector, so this one test covers them all.
  if (profile.empty()) return 0;
  CXMLParse parser;
  if (!parser.Create()) return 0;
  // Must come before Parse, since the record is filled from the callback while parsing runs.
  parser.SetCallback(1, 0, ENR_OnShareFolderProfile, info);
  if (parser.Parse(reinterpret_cast<const char*>(profile.data()), static_cast<int>(profile.size()), true)) return 1;
  // The unpacked bytes have no terminating zero, which the %s below needs, hence the copy into a
  // string.
  const std::string text(profile.begin(), profile.end());
  LOGA_logA("Wirelane", "IqMedia", __LINE__, "ENR_ParseFillShareFolderProfile", "nontrace", "GSWirelane", 0,
            "FShare XML parser parsed xml failed : %s", text.c_str());
  return 0;
}

void ENR_ProFShareQuery(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* data = xml_GetChild(xml_GetChild(iq, "query"), "data");
  const XmlNode* target = xml_GetChild(data, "target");
  if (!AttrEquals(data, "type", kProfileType) || !target) return;
  const char* from = xml_GetAttr(iq, "from");
  if (!from || !xml_GetAttr(iq, "to")) return;
  NWOS_FShare_Query* query = NWOS_FShare_Query_New(1);
  if (!query) return;
  CopyDecoded(query->szId, xml_GetAttr(iq, "id"));
  ReadPeer(query->szJid, from);
  CopyDecoded(query->szVer, xml_GetAttr(data, "ver"));
  ReadTarget(*query, target);
  // The record is freed as soon as this call returns, so the pointer must not be used after that.
  APF_CallbackHandler(proc, FSHARE_RECVQUERYFOLDER, 0, nullptr, query, nullptr);
  NWOS_FShare_Query_Free(query);
}

void ENR_ProFShareFolderData(CNetworkProc* proc, XmlNode* iq) {
  NWOS_FShareFolderInfo* info = NWOS_FShareFolderInfo_New(1);
  if (!info) return;
  int32_t index = 0;
  int32_t count = 0;
  // The return value is not used: the application is told even when no listing could be read, with
  // whatever fields were filled.
  ENR_ParseFillShareFolderProfile(&index, iq, info, &count);
  // A later chunk that the sharing side could not send comes as an error: the application
  // learns that the listing is incomplete instead of reading an empty folder.
  const XmlNode* data = xml_GetChild(xml_GetChild(iq, "query"), "data");
  const int32_t code = xml_GetChild(data, "error") ? MediaErrorCode(data) : 0;
  if (proc)
    APF_CallbackHandler(proc, FSHARE_RECVFOLDERINFO, code, nullptr, info, nullptr);
  else
    LOGA_logA("Wirelane", __FILE__, __LINE__, "ENR_ProFShareFolderData", "nontrace", "client_debug", 0,
              "ntProc is null");
  NWOS_FShareFolderInfo_Free(info);
}

void ENR_ProEicmsMediaData(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* data = xml_GetChild(xml_GetChild(iq, "query"), "data");
  const char* dataType = xml_GetAttr(data, "type");
  const char* iqType = xml_GetAttr(iq, "type");
  if (!dataType || !iqType || std::strcmp(dataType, kProfileType) != 0) return;
  // Only get means that a peer is asking; every other type is handled as delivered folder data.
  if (strcasecmp(iqType, "get") == 0)
    ENR_ProFShareQuery(iq, proc);
  else
    ENR_ProFShareFolderData(proc, iq);
}

void CIqFShare::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const char* type = xml_GetAttr(iq, "type");
  if (!type || std::strcmp(type, "error") == 0) return IqError(iq, proc);
  // A chunk may come as a set as well as a result; other types leave the request untouched.
  if (std::strcmp(type, "result") != 0 && std::strcmp(type, "set") != 0) return;

  XmlNode* data = xml_GetChild(xml_GetChild(iq, "query"), "data");
  if (XmlNode* error = xml_GetChild(data, "error")) {
    const char* ver = xml_GetAttr(data, "ver");
    // A version mismatch that names a version is the one error with data, completing with 311 and
    // that version. For the others, data is passed on instead of the iq, so the error element is a
    // direct child of what the error reader gets.
    if (!xml_GetChild(error, "version-unmatched") || !HasText(ver)) return IqError(data, proc);
    NWOS_FShare_QueryRes* res = NWOS_FShare_QueryRes_New(1);
    if (res) CopyDecoded(res->szVer, ver);
    SetResult(311, new CParam_NWOS_FShare_QueryRes(res), true);
    return;
  }

  NWOS_FShareFolderInfo* info = NWOS_FShareFolderInfo_New(1);
  if (!info) return;
  ENR_ParseFillShareFolderProfile(nullptr, iq, info, nullptr);
  // A later chunk with this request's id joins the folder information already held.
  if (auto* held = dynamic_cast<CParam_FShare_QueryRes*>(result)) {
    if (auto* res = static_cast<NWOS_FShare_QueryRes*>(held->GetValue())) {
      // The array began with the first chunk as its single record, so the second chunk brings
      // nInfoNum to 2. The temporary is freed after the append.
      records::AppendRecord(&res->pInfo, &res->nInfoNum, info);
      NWOS_FShareFolderInfo_Free(info);
      // Set directly because the held carrier stays in place and only its contents grew.
      done = true;
      errorCode = REQUEST_OK;
      return;
    }
  }
  NWOS_FShare_QueryRes* res = NWOS_FShare_QueryRes_New(1);
  if (!res) {
    // Nothing owns the folder information yet at this point, so it has to be freed here.
    NWOS_FShareFolderInfo_Free(info);
    return;
  }
  // The single record becomes a one-element array owned by the result, so it is not freed here.
  res->pInfo = info;
  res->nInfoNum = 1;
  SetResult(REQUEST_OK, new CParam_FShare_QueryRes(res), false);
}

}  // namespace wirelane
