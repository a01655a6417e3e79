#include "core/util/TextIs.h"
#include "core/dispatch/IqDispatch.h"

#include <atomic>
#include <cstring>

#include "core/dispatch/StanzaId.h"
#include "core/dispatch/NetworkProc.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"

namespace wirelane {

namespace {

struct Route {
  const char* xmlns;
  std::atomic<IqHandler> handler{nullptr};
};

// Pushed "set" namespaces in the order they are tried; the last five are the table of
// handlers that the dispatcher searches last. Handlers are set by the stanza handlers.
Route g_routes[] = {
    {"eicms:msg"},          {"eicms:stop_service"}, {"eicms:ft"},         {"eicms:sys_msg"},
    {"eicms:event"},        {"eicms:gs:ft"},        {"eicms:login_notice"},
    {"eicms:friend:event"}, {"eicms:chat:history"}, {"eicms:msg_status"}, {"eicms:dialog_stick"},
    {"eicms:uconf"},
};

std::atomic<IqHandler> g_mediaSignal{nullptr};
std::atomic<IqHandler> g_mediaData{nullptr};
std::atomic<SyncRequestMaker> g_sync{nullptr};
std::atomic<SyncRequestMaker> g_sync2{nullptr};

// Namespaces of pushes that the engine receives and deliberately ignores.
const char* const kIgnored[] = {"eicms:dept", "eicms:gconf", "eicms:perm"};


std::atomic<SyncRequestMaker>* SyncSlot(const char* xmlns) {
  if (Is(xmlns, "eicms:sync")) return &g_sync;
  if (Is(xmlns, "eicms:m_sync")) return &g_sync2;
  return nullptr;
}

void Call(const std::atomic<IqHandler>& slot, XmlNode* iq, CNetworkProc* proc) {
  if (IqHandler handler = slot.load()) handler(iq, proc);
}

// The pushed content is read by a fresh request as if it had answered it.
void CompleteSync(SyncRequestMaker make, XmlNode* iq, CNetworkProc* proc) {
  if (!make || !xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to")) return;
  CRequest* request = make(proc);
  if (!request) return;
  const int32_t id = request->id;
  if (!CRequestList::Add(request)) return;
  CRequestList::FindAndResult(id, iq, proc);
}

void DispatchSet(const char* xmlns, XmlNode* query, XmlNode* iq, CNetworkProc* proc) {
  for (const char* ignored : kIgnored) {
    if (Is(xmlns, ignored)) return;
  }
  if (std::atomic<SyncRequestMaker>* sync = SyncSlot(xmlns)) {
    CompleteSync(sync->load(), iq, proc);
    return;
  }
  if (Is(xmlns, "eicms:media")) {
    if (xml_GetChild(query, "signal")) {
      Call(g_mediaSignal, iq, proc);
    } else if (xml_GetChild(query, "data")) {
      Call(g_mediaData, iq, proc);
    }
    return;
  }
  for (const Route& route : g_routes) {
    if (Is(xmlns, route.xmlns)) {
      Call(route.handler, iq, proc);
      return;
    }
  }
}

}  // namespace

bool ENR_RegisterIqHandler(const char* xmlns, IqHandler handler) {
  for (Route& route : g_routes) {
    if (Is(xmlns, route.xmlns)) {
      route.handler.store(handler);
      return true;
    }
  }
  return false;
}

void ENR_RegisterMediaHandlers(IqHandler signal, IqHandler data) {
  g_mediaSignal.store(signal);
  g_mediaData.store(data);
}

bool ENR_RegisterSyncRequest(const char* xmlns, SyncRequestMaker make) {
  std::atomic<SyncRequestMaker>* slot = SyncSlot(xmlns);
  if (!slot) return false;
  slot->store(make);
  return true;
}

void ENR_ProcessIq(XmlNode* iq, CNetworkProc* proc) {
  if (!iq || !Is(iq->name, "iq")) return;
  const char* type = xml_GetAttr(iq, "type");
  if (!type) return;
  const int32_t request_id = NWO_RequestIdOf(xml_GetAttr(iq, "id"));
  XmlNode* query = xml_GetChild(iq, "query");
  const char* xmlns = xml_GetAttr(query, "xmlns");

  // An answer to a pending request goes there and nowhere else, whatever its type.
  if (CRequestList::FindAndResult(request_id, iq, proc) != 1) return;

  if (IqQueryHandler answer = VUV_FindXmlnsHandler(xmlns)) {
    answer(request_id, iq, proc);
    return;
  }
  if (Is(type, "set") && xmlns) {
    DispatchSet(xmlns, query, iq, proc);
    return;
  }
  // Media data also arrives as "get" and "result"; every other combination is dropped.
  const bool media_data = Is(xmlns, "eicms:media") && xml_GetChild(query, "data");
  if ((Is(type, "get") || Is(type, "result")) && media_data) Call(g_mediaData, iq, proc);
}

}  // namespace wirelane
