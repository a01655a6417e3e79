// A fixture for the transports that carry the stream in frames or HTTP bodies: the
// process-wide settings of a clean log-in, a recording network object, and one transport
// of a given class wired to the protocol test server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../tcp/TransportHarness.h"
#include "basewell/basewell.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "core/dispatch/SendQueue.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TlsSettings.h"
#include "iphlpapi/iphlpapi.h"
#include "journo/journo.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "urlatlas/urlatlas.h"
#include "wininet/tlspolicy.h"
#include "win32/clock.h"
#include "core/xml/XmlNode.h"

namespace wirelane::test {

constexpr char kFramedToken[] = "tok-\xC3\xA9t\xC3\xA9";  // "tok-été": the token travels as UTF-8
constexpr char16_t kFramedTokenWide[] = u"tok-\u00E9t\u00E9";

// Pushed messages and presences, as the stanza readers would see them.
struct PushLog {
  static PushLog& Get() {
    static PushLog log;
    return log;
  }
  static void OnMessage(XmlNode* stanza, CNetworkProc*) { Get().Add(stanza); }
  static void OnPresence(XmlNode* stanza, CNetworkProc*) { Get().Add(stanza); }
  void Add(XmlNode* stanza) {
    const char* id = xml_GetAttr(stanza, "id");
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(std::string(stanza->name) + ":" + (id ? id : ""));
    changed.notify_all();
  }
  bool WaitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::find(ids.begin(), ids.end(), entry) != ids.end(); });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    ids.clear();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ids;
};

template <class Transport>
class FramedTransportTest : public ::testing::Test {
 public:
  static testkit::xmpp::XmppServerOptions ServerOptions() {
    testkit::xmpp::XmppServerOptions options;
    options.accounts = {{kFramedToken, "alice@corp"}};
    return options;
  }

 protected:
  void SetUp() override {
    urlatlas::Reset();
    journo::ClearRecent();
    basewell::SetPublicNetworkOverride(false);
    iphlpapi::SetAdaptersForTest({{"eth0", MIB_IF_TYPE_ETHERNET, {"192.168.1.10"}}});
    NWO_SetInternetReachabilityValue(1);
    NWO_SetKeepAlive(1, 60);
    NWOS_ProxyInfo noProxy{};
    NWO_SetProxySettings(&noProxy, nullptr);
    TlsSettings tls;
    tls.caFile = testkit::TestCA::Shared().CaPemPath().string();
    NWO_SetTlsSettings(tls);
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
    NWO_SetSecurityMode(kSecurityEncrypted);
    NWO_SetStanzaIdPrefix(u"WIN_");
    NWO_SetGracefulLogin(false);
    PushLog::Get().Clear();
    ENR_RegisterStanzaReaders(&PushLog::OnMessage, &PushLog::OnPresence);
    m_info = NWOS_StartLoginInfo_New(1);
    m_info->bTls = 1;
    std::u16string(u"alice@corp").copy(m_info->stAccount.szAccount, 127);
    std::u16string(u"pc").copy(m_info->stAccount.szResource, 63);
  }

  void TearDown() override {
    Finish();
    ENR_RegisterStanzaReaders(nullptr, nullptr);
    CRequestList::Clear();
    NWOS_StartLoginInfo_Free(m_info);
    NWO_ReloadTlsSettings();
    qv::tls::ReloadPolicy();
    iphlpapi::UseMachineAdapters();
    basewell::SetPublicNetworkOverride(std::nullopt);
    NWO_SetSecurityMode(kSecurityEncrypted);
    NWO_SetGracefulLogin(false);
    qv::clock::UseReal();
  }

  // Closes the transport and lets its network object go once nothing can reach it.
  void Finish() {
    if (m_transport) m_transport->Close();
    m_transport.reset();
    if (!m_proc) return;
    CRequestList::RemoveByOwner(m_proc.get());
    while (CRequestList::IsDelivering(m_proc.get())) std::this_thread::yield();
    m_proc.reset();
  }

  // A transport of a new network object for the port; Connect's answer.
  bool Connect(uint16_t port, int32_t secureMode = 2, const std::u16string& host = u"localhost",
               std::u16string token = kFramedTokenWide) {
    Finish();
    m_proc = std::make_unique<RecordingProc>(m_info, std::move(token));
    m_transport = CRefPtr<Transport>::Adopt(new Transport(m_proc.get()));
    host.copy(m_transport->server.szHost, 511);
    m_transport->server.wPort = port;
    m_transport->secureMode = secureMode;
    m_transport->ResetCounters();
    return m_transport->Connect();
  }

  // Connected and authenticated: the log-in answer of `kind` arrived with code 0.
  std::shared_ptr<testkit::xmpp::XmppSession> LogIn(testkit::xmpp::XmppServer& server, uint16_t port, int32_t kind,
                                                    int32_t secureMode = 2) {
    if (!Connect(port, secureMode)) return nullptr;
    if (m_transport->StartAuth() != 0) return nullptr;
    const auto answer = m_proc->WaitReport(kind);
    if (!answer || answer->code != 0) return nullptr;
    // The session stands, as the object's own log-in marks it after its bind: from here the
    // writer takes the application's messages.
    m_proc->EstablishForTest();
    m_proc->queue()->Wake();
    return server.Session(server.SessionCount() - 1);
  }

  // Whether the log-in log has the line, waiting a while for it.
  bool LogContains(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& logged : m_proc->LoginLog()) {
        if (logged == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static bool WaitJournal(const char* text, const char* category) {
    for (int i = 0; i < 1000; ++i) {
      if (journo::Contains(text, category)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  NWOS_StartLoginInfo* m_info = nullptr;
  std::unique_ptr<RecordingProc> m_proc;
  CRefPtr<Transport> m_transport;
};

}  // namespace wirelane::test
