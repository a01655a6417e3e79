#include "api/FolderShareOperations.h"

#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "core/net/IqText.h"
#include "core/http/EngineSettings.h"
#include "core/http/ThreadTask.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "heapwell/heapwell.h"
#include "win32/module.h"

using namespace wirelane;

namespace {


// The answer task: runs the profile answer on the application thread pool, in the session
// that was the application's when it asked for the answer (held until the task goes: the
// pool may run it after another account's open), and frees its record when the last
// reference goes.
class CFShareSendFolderTask : public CThreadTask {
 public:
  CFShareSendFolderTask(NWOS_FShare_QueryResult* result, CProcHold session)
      : m_result(result), m_session(std::move(session)) {}
  void Run() override { NWO_FShare_SendFolderProfile(m_session.get(), m_result); }

 protected:
  ~CFShareSendFolderTask() override { NWOS_FShare_QueryResult_Free(m_result); }

 private:
  NWOS_FShare_QueryResult* m_result;
  CProcHold m_session;
};

typedef int(WINAPI* CompressBuffer)(const unsigned char*, int, unsigned char*, int*);

// The side library for the task's lifetime.
class Cratepack {
 public:
  Cratepack() : m_module(LoadLibraryW(u"Cratepack.dll")) {
    if (m_module) m_compress = reinterpret_cast<CompressBuffer>(GetProcAddress(m_module, "ZIPA_CompressBuffer"));
  }
  ~Cratepack() {
    if (m_module) FreeLibrary(m_module);
  }
  Cratepack(const Cratepack&) = delete;
  Cratepack& operator=(const Cratepack&) = delete;
  CompressBuffer compress() const { return m_compress; }

 private:
  HMODULE m_module = nullptr;
  CompressBuffer m_compress = nullptr;
};

// The bytes an answer's chunks may find on the send queue before the next one goes: the
// chunks wait for the writer instead of piling up while it cannot send.
constexpr size_t kDefaultChunkWindow = 4u * 1024 * 1024;
// A writer that takes nothing from the queue for this long (a server that stopped reading)
// ends the answer: the asking side has long given up on it.
constexpr std::chrono::seconds kChunkStall{60};
constexpr std::chrono::milliseconds kChunkWaitStep{100};

// Whether the next chunk may go: true once the send queue holds less than the window;
// false when the library closes, the connection is lost or the writer stalls.
bool WaitForChunkRoom(const CEIMNetworkProc* proc, size_t window) {
  CQueue* queue = proc->queue();
  size_t last = queue->Bytes();
  auto stallEnd = std::chrono::steady_clock::now() + kChunkStall;
  while (!queue->WaitForRoom(window, kChunkWaitStep)) {
    if (NWO_IsApiClosed() || !NWO_CanSend(proc)) return false;
    const size_t queued = queue->Bytes();
    if (queued < last) {
      stallEnd = std::chrono::steady_clock::now() + kChunkStall;
    } else if (std::chrono::steady_clock::now() >= stallEnd) {
      WL_LOG("client_debug", "share folder profile: the send queue has not moved for %lld s, answer ended",
             static_cast<long long>(kChunkStall.count()));
      return false;
    }
    last = queued;
  }
  return !NWO_IsApiClosed() && NWO_CanSend(proc);
}

const char* ErrorElement(int32_t code) {
  if (code == 311) return "<error><version-unmatched/></error>";
  if (code >= 319 && code <= 322) return "<error><item-not-found/></error>";
  if (code == 323) return "<error><not-allowed/></error>";
  return "<error></error>";
}

}  // namespace

namespace wirelane {

void NWO_FShare_SendFolderProfile(CEIMNetworkProc* proc, const NWOS_FShare_QueryResult* result) {
  if (!proc || !result || NWO_IsApiClosed()) return;
  // The scan takes its time: the caller holds the object meanwhile even if the library logs
  // in again or closes, and once it has been replaced the answer is no longer sent.
  auto gone = [proc] { return NWO_IsApiClosed() || proc->closing; };
  if (!NWO_CanSend(proc) || !proc->GetLoginInfo() || WideFieldView(result->szJid).empty() ||
      WideFieldView(result->szId).empty())
    return;
  const Cratepack cratepack;
  const std::string head = "' from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeField(result->szJid) + "/" + NWO_EncodeField(result->szResource) +
                           "' id='" + NWO_EncodeField(result->szId) +
                           "'><query xmlns='eicms:media'><data type='share_folder_profile' ver='" +
                           NWO_EncodeField(result->szVer) + "'>";
  const std::string tail = "</data></query></iq>";

  if (result->nErrorCode != 0 || !cratepack.compress()) {
    const std::string text = "<iq type='result" + head + ErrorElement(result->nErrorCode) + tail;
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return;
  }
  if (gone()) return;
  if (!result->pszNode || !result->pszDirectory || !result->pszFolder || !NWO_HasText(result->pszPath)) return;
  const std::string target = "<target node='" + XmlEscaped(result->pszNode) + "' share_dir='" +
                             XmlEscaped(result->pszDirectory) + "'>" + XmlEscaped(result->pszFolder) + "</target>";

  std::vector<std::string> chunks;
  if (NWOS_FShareFolderInfoEx* scan = NWOS_FShareFolderInfoEx_New(1)) {
    NWO_FShare_ScanFolder(result->pszPath, scan);
    NWO_FShare_BuildProfileXml(scan, chunks);
    NWOS_FShareFolderInfoEx_Free(scan);
  }
  if (gone()) return;
  if (chunks.empty()) {
    const std::string text = "<iq type='result" + head + target + tail;
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return;
  }
  std::vector<unsigned char> packed;
  int32_t sent = 0;
  const int32_t window = NWO_ReadTestInt(u"SERVER", u"folder_share_limit", 0);
  const size_t chunkWindow = window > 0 ? static_cast<size_t>(window) : kDefaultChunkWindow;
  // However the answer ends before its last chunk, the log says how far it got.
  auto endedEarly = [&] {
    WL_LOG("client_debug", "share folder profile: %d of %d chunks sent", sent, static_cast<int>(chunks.size()));
  };
  for (const std::string& chunk : chunks) {
    if (gone()) return endedEarly();
    // Short or varied text may grow when compressed: room for the worst case, so that
    // every chunk the count announces is sent.
    packed.resize(compressBound(static_cast<uLong>(chunk.size())));
    int length = static_cast<int>(packed.size());
    if (cratepack.compress()(reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()),
                             packed.data(), &length) != 0 ||
        length < 0 || length > static_cast<int>(packed.size())) {
      // The peer waits for the announced chunks: tell it the profile failed instead.
      WL_LOG("client_debug", "share folder profile: chunk %d of %d not compressed", sent, static_cast<int>(chunks.size()));
      const std::string text = std::string("<iq type='") + (sent == 0 ? "result" : "set") + head + target +
                               ErrorElement(0) + tail;
      proc->WritePackage(text.c_str(), ELEMENT_STANZA);
      return;
    }
    const std::string base64 = Base64Text(packed.data(), static_cast<uint32_t>(length));
    const std::string text = std::string("<iq type='") + (sent == 0 ? "result" : "set") + head + target +
                             "<encode num='" + std::to_string(chunks.size()) + "'>" + std::to_string(sent) +
                             "</encode><folder>" + base64 + "</folder>" + tail;
    if (!WaitForChunkRoom(proc, chunkWindow) || proc->WritePackage(text.c_str(), ELEMENT_STANZA) != QUEUE_WRITTEN)
      return endedEarly();
    ++sent;
  }
}

}  // namespace wirelane

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_FShare_GetFolder(const NWOS_FShare_Query* query) {
  return NWO_RunOperation("NWOA_FShare_GetFolder", [&]() -> NWOA_RESULT {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!NWO_CanSend(proc) || !proc->GetLoginInfo()) return NWOA_RESULT_NOT_CONNECTED;
    if (!query || WideFieldView(query->szJid).empty() || WideFieldView(query->szVer).empty() || !query->pszNode ||
        !query->pszDirectory || !query->pszFolder)
      return NWOA_RESULT_BAD_ARGUMENT;
    const int32_t id =
        NWO_AddRequest<CIqFShare>(proc, std::make_unique<CParam_FShare_Query>(NWOS_FShare_Query_Dup(query)));
    const std::string text = "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeField(query->szJid) + "/" +
                             NWO_EncodeField(query->szResource) + "' id='" + NWO_StanzaIdOf(id) +
                             "'><query xmlns='eicms:media'><data type='share_folder_profile' ver='" +
                             NWO_EncodeField(query->szVer) + "'><target node='" + XmlEscaped(query->pszNode) + "' share_dir='" +
                             XmlEscaped(query->pszDirectory) + "'>" + XmlEscaped(query->pszFolder) +
                             "</target></data></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FShare_GetFolderIqResult(const NWOS_FShare_QueryResult* result) {
  if (!NWO_GetAppThreadPool() || !result) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_FShare_GetFolderIqResult", [&]() -> NWOA_RESULT {
    NWOS_FShare_QueryResult* copy = NWOS_FShare_QueryResult_Dup(result);
    if (!copy) return NWOA_RESULT_FAILED;
    // The session is held from here: never answered from another account's session.
    auto* task = new CFShareSendFolderTask(copy, CNetworkProcMgr::Instance()->HoldCurrent());
    // A close on another thread may release the pool meanwhile: the task is then refused.
    const bool accepted = NWO_AddAppPoolTask(task);
    task->Release();
    return accepted ? NWOA_RESULT_OK : NWOA_RESULT_FAILED;
  });
}

}  // extern "C"
