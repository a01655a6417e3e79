// A logged-in library for operation tests: the OAuth service and the protocol test server
// on loopback, the library opened and logged in as alice@corp/PC, and every callback the
// application gets recorded with deep copies of its records.
//
//   class MyTest : public wirelane::testing::LoggedInSession {};
//   TEST_F(MyTest, X) {
//     AnswerIq("get", "eicms:some_ns", "<iq type='result' id='{id}'>...</iq>");
//     const auto id = IdTakenByNextCall();  // read after the call, from the ids it took
//     ASSERT_EQ(NWOA_Something(...), NWOA_RESULT_OK);
//     auto sent = WaitSent(testkit::xmpp::match::Iq("get", "eicms:some_ns"));
//     EXPECT_EQ(sent->Xml(), "<iq ... id='" + StanzaId(id) + "'>...</iq>");
//     auto seen = WaitFor(SOME_KIND);
//     EXPECT_EQ(seen->code, 0);
//     const NWOS_Something* result = seen->result.As<NWOS_Something>();
//   }
//
// SetUp fails the test when the log-in does not succeed. Time-outs: call UseVirtualClock()
// and then AdvanceSeconds(); TearDown puts the real clock back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/MessagingOperations.h"
#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TlsSettings.h"
#include "core/tcp/TcpClient.h"
#include "core/tcp/WirelaneTcp.h"
#include "core/ws/WirelaneWS.h"
#include "core/util/TextFit.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

extern "C" NWOA_RESULT NWOA_FS_NewTask(const NWOS_FT_SendOneFile* record, int32_t unused);

namespace wirelane::testing {

// A transport as the tables' row names give it: "tcp", "ws" or "binding".
inline std::string TransportRowName(int32_t type) {
  return type == CONNECT_TCP ? "tcp" : type == CONNECT_WS ? "ws" : "binding";
}

// A record's wide text as UTF-8 ("<null>" for a null text).
inline std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : "<null>"; }
inline std::string U8(std::u16string_view text) { return qv::Utf16ToUtf8(text); }
inline std::string U8(const WCHAR* text) { return Utf8(text); }
// A fixed field's text, which need not end inside the field.
template <size_t N> std::string U8(const WCHAR (&field)[N]) { return qv::Utf16ToUtf8(WideFieldView(field)); }
// A literal where an operation's input takes a non-const text.
inline WCHAR* W(const char16_t* text) { return const_cast<WCHAR*>(text); }

// A deep copy of one record (or of the wide text / int32 block that the text and number
// carriers pass) that a callback got; it outlives the callback.
class RecordCopy {
 public:
  RecordCopy() = default;

  // Copies what `value` points at: a record is duplicated by its own table, a text or
  // number block is copied byte for byte.
  static RecordCopy Of(const void* value) {
    RecordCopy copy;
    if (!value) return copy;
    heapwell::Tag tag;
    const bool tracked = heapwell::TagOf(value, &tag);
    if ((!tracked || tag.size >= sizeof(NWOS_Header)) && IsRecordTable(static_cast<const NWOS_Header*>(value)->vt)) {
      const NWOS_VT* vt = static_cast<const NWOS_Header*>(value)->vt;
      void* clone = vt->Clone(const_cast<void*>(value));
      copy.record_ = std::shared_ptr<void>(clone, [vt](void* record) {
        if (record) vt->Destroy(record);
      });
      copy.vt_ = vt;
    } else if (tracked) {
      const auto* bytes = static_cast<const unsigned char*>(value);
      copy.bytes_.assign(bytes, bytes + tag.size);
    }
    copy.present_ = true;
    return copy;
  }

  bool IsNull() const { return !present_; }
  // The record, when it is a T; null otherwise.
  template <class T> const T* As() const {
    return vt_ == records::RecordOps<T>::GetVT() ? static_cast<const T*>(record_.get()) : nullptr;
  }
  // The text of a wide-text carrier (up to its terminator), as UTF-8.
  std::string Text() const {
    std::u16string text(bytes_.size() / sizeof(char16_t), u'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes_.data(), text.size() * sizeof(char16_t));
    return qv::Utf16ToUtf8(std::u16string_view(text.c_str()));
  }
  // The value of a number carrier.
  std::optional<int32_t> Int() const {
    if (bytes_.size() < sizeof(int32_t)) return std::nullopt;
    int32_t value = 0;
    std::memcpy(&value, bytes_.data(), sizeof value);
    return value;
  }

 private:
  static bool IsRecordTable(const NWOS_VT* vt) {
    static const std::set<const NWOS_VT*> tables = [] {
      std::set<const NWOS_VT*> all;
#define QV_BEGIN(num, T) all.insert(T##_GetVT());
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
      return all;
    }();
    return tables.count(vt) != 0;
  }

  bool present_ = false;
  std::shared_ptr<void> record_;
  const NWOS_VT* vt_ = nullptr;
  std::vector<unsigned char> bytes_;
};

// One callback as the application saw it.
struct Callback {
  int32_t kind = 0;
  int32_t code = 0;
  RecordCopy input;
  RecordCopy result;
  RecordCopy extra;
};

class LoggedInSession : public ::testing::Test {
 protected:
  static constexpr const char* kSalt = "session-test-salt";

  void SetUp() override {
    environment_.Open("wirelane-session");
    environment_.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt + "\n" +
                              ExtraTestIni());

    testkit::xmpp::XmppServerOptions options;
    for (int serial = 1; serial <= 4; ++serial)
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    options.webSocket = ConnectType() == CONNECT_WS;
    options.httpBinding = ConnectType() == CONNECT_HTTPS;
    ServerOptions(options);
    xmpp_ = std::make_unique<testkit::xmpp::XmppServer>(options);
    BeforeLogIn();

    const NWOS_StartLoginInfo info = AliceInfo();
    ASSERT_EQ(NWOA_OpenAPI(&info, &LoggedInSession::OnCallback, this), 0);
    ASSERT_EQ(NWOA_StartLogin(0), 0);
    const auto login = WaitFor(NWM_LOGIN_RESULT);
    ASSERT_TRUE(login.has_value()) << "no log-in result";
    ASSERT_EQ(login->code, 0) << "the log-in failed";
    ASSERT_TRUE(LoginEnvironment::WaitForLoginThread()) << "the log-in thread did not end";
    session_ = xmpp_->Session(0);
    ASSERT_TRUE(session_);
  }

  void TearDown() override {
    if (qv::clock::IsVirtual()) qv::clock::UseReal();
    LoginEnvironment::CloseLibrary();
    session_.reset();
    xmpp_.reset();
    environment_.Close();
  }

  // More eimtest.ini sections for a fixture, read when the library opens.
  virtual std::string ExtraTestIni() const { return {}; }
  // The server's options beyond the accounts and the transport, before it starts.
  virtual void ServerOptions(testkit::xmpp::XmppServerOptions& /*options*/) {}
  // The server's rules that must hold from the session's first stanza.
  virtual void BeforeLogIn() {}
  // How the session connects: TCP, or CONNECT_WS or CONNECT_HTTPS for a fixture that says so.
  virtual int32_t ConnectType() const { return CONNECT_TCP; }

  // --- the server ---
  testkit::xmpp::XmppServer& Server() { return *xmpp_; }
  testkit::OAuthService& OAuth() { return environment_.OAuth(); }
  // The logged-in connection.
  testkit::xmpp::XmppSession& Session() { return *session_; }
  // Answers the next `times` IQs of that type ("" any) whose payload has that namespace with
  // `text` ("{id}" becomes the IQ's id, "{jid}" the client's full JID); 0 answers all.
  void AnswerIq(const std::string& type, const std::string& xmlns, const std::string& text, int times = 1) {
    xmpp_->Expect({testkit::xmpp::match::Iq(type, xmlns), {testkit::xmpp::act::Send(text)}, times});
  }
  // Leaves matching IQs unanswered (the server would otherwise answer unknown ones).
  void IgnoreIq(const std::string& type, const std::string& xmlns) {
    xmpp_->Expect({testkit::xmpp::match::Iq(type, xmlns), {}, 0});
  }
  // Pushes a stanza to the client now.
  bool Push(const std::string& text) { return session_->Send(text); }
  // The first stanza the client sent (or sends) that matches, skipping `skip` matches.
  std::optional<testkit::xmpp::Stanza> WaitSent(const testkit::xmpp::Matcher& matcher, size_t skip = 0) {
    return session_->WaitFor(matcher, std::chrono::seconds(20), skip);
  }
  // How many stanzas that match the client has sent so far.
  size_t SentCount(const testkit::xmpp::Matcher& matcher) {
    size_t count = 0;
    for (const testkit::xmpp::Stanza& stanza : session_->Received()) count += matcher(stanza) ? 1 : 0;
    return count;
  }
  // The bytes the client sent for the first stanza containing `marker`, exactly as written
  // (from its "<" to the end of the element), or "" when it did not arrive.
  std::string SentText(const std::string& marker, const std::string& element = "iq") {
    if (!WaitSent(testkit::xmpp::match::Contains(marker))) return {};
    const std::string transcript = session_->Transcript();
    const size_t at = transcript.find(marker);
    if (at == std::string::npos) return {};
    const size_t begin = transcript.rfind("<" + element, at);
    if (begin == std::string::npos) return {};
    const std::string closing = "</" + element + ">";
    const size_t selfEnd = transcript.find("/>", begin);
    const size_t openEnd = transcript.find('>', begin);
    if (selfEnd != std::string::npos && selfEnd + 1 == openEnd) return transcript.substr(begin, selfEnd + 2 - begin);
    const size_t end = transcript.find(closing, begin);
    return end == std::string::npos ? std::string() : transcript.substr(begin, end + closing.size() - begin);
  }

  // --- the library ---
  static CEIMNetworkProc* Proc() { return CNetworkProcMgr::Instance()->Current(); }
  // A one-to-one chat message sent as the main client sends one; the operation's result.
  static NWOA_RESULT SendChat(const char16_t* to, const char16_t* text, const char16_t* id) {
    NWOS_SUC_MsgSendInfo* chat = NWOS_SUC_MsgSendInfo_New(1);
    chat->sessionmsg = NWO_str_dup_w(text);
    chat->to_jid = NWO_str_dup_w(to);
    chat->stFont.nDefaultFont = 1;
    CopyWideFit(chat->szMsgId, id);
    const NWOA_RESULT result = NWOA_SUC_SendMsg(chat);
    NWOS_SUC_MsgSendInfo_Free(chat);
    return result;
  }
  // The id of the first request that this test thread takes from here on, read when it is
  // first used (after the call): the library's own threads (keep-alive, clock sync,
  // configuration) take ids from the same counter at any time, so the id is never guessed
  // from the counter before the call.
  // Kept explicit so that `int32_t id = IdTakenByNextCall()` before the call cannot compile.
  class TakenId {
   public:
    TakenId() : index_(RequestIdsTakenOnThisThread()) {}
    int32_t Value() const {
      if (id_ == 0) {
        id_ = RequestIdTakenOnThisThread(index_);
        if (id_ == 0) ADD_FAILURE() << "no request id was taken on the test thread";
      }
      return id_;
    }
    explicit operator int32_t() const { return Value(); }
    friend bool operator==(const TakenId& id, int32_t value) { return id.Value() == value; }
    friend void PrintTo(const TakenId& id, std::ostream* out) { *out << id.Value(); }

   private:
    uint64_t index_;
    mutable int32_t id_ = 0;
  };
  static TakenId IdTakenByNextCall() { return TakenId(); }
  // How many request ids this test thread has taken: a refused call takes none.
  static uint64_t IdsTaken() { return RequestIdsTakenOnThisThread(); }
  static std::string StanzaId(int32_t id) { return NWO_StanzaIdOf(id); }
  static std::string StanzaId(const TakenId& id) { return NWO_StanzaIdOf(id.Value()); }
  // The bytes of the stanza that carries request `id`.
  std::string SentById(int32_t id) { return SentText("id='" + StanzaId(id) + "'"); }
  std::string SentById(const TakenId& id) { return SentById(id.Value()); }
  // The request stanza whose id is the stanza id of request `id`.
  std::optional<testkit::xmpp::Stanza> WaitSentRequest(const TakenId& id) {
    const std::string stanzaId = StanzaId(id);
    return WaitSent([stanzaId](const testkit::xmpp::Stanza& stanza) { return stanza.Attr("id") == stanzaId; });
  }
  // Operations then see no connection (as after a loss, before the reconnection).
  static void SetConnected(bool connected) { Proc()->authenticated = connected; }

  // --- time ---
  // From here the process clock moves only by AdvanceSeconds (from where it stood).
  static void UseVirtualClock() { qv::clock::UseVirtual(qv::NowMs()); }
  static void AdvanceSeconds(uint64_t seconds) { qv::clock::Advance(seconds * 1000); }

  // An operation's results logged in and with no connection; a refused call registers no
  // request.
  struct Refusal {
    const char* name;
    std::function<int32_t()> call;
    int32_t connected;
    int32_t disconnected;
  };
  void ExpectResults(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.call(), c.connected);
      SetConnected(false);
      // Every request takes its id when it is made, on the thread that makes it; the
      // pending list itself also holds what the library's own threads add meanwhile.
      const uint64_t before = IdsTaken();
      EXPECT_EQ(c.call(), c.disconnected);
      EXPECT_EQ(IdsTaken(), before) << "a refused call registers nothing";
      SetConnected(true);
    }
  }

  // Moves the virtual clock past a time-out and gives the request's callback.
  std::optional<Callback> AfterTimeOut(int32_t kind, uint64_t seconds = 121) {
    AdvanceSeconds(seconds);
    return WaitFor(kind);
  }

  // A condition of the library's state that no callback announces, looked at every 5 ms for
  // up to `limit`; whether it came true.
  static bool WaitUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Whether the writer is inside a send that the connection takes no more bytes of: with
  // the server stalled, it stays there until the connection goes.
  static bool WriterBlocked() {
    return SendBlockedOn(static_cast<CWirelaneTcp*>(Proc()->tcpTransport.get())) ||
           SendBlockedOn(static_cast<CWirelaneWS*>(Proc()->wsTransport.get()));
  }
  template <class Transport>
  static bool SendBlockedOn(Transport* transport) {
    const CRefPtr<CTcpClient> client = transport ? transport->CurrentClient() : CRefPtr<CTcpClient>();
    return transport && transport->SendStartedTick() != 0 && client && client->SendBlocked();
  }

  // Uploads a file of three bytes at `local` (written here; the caller removes it) as task
  // `taskId`, and has the server refuse the transfer: the transmitter's thread then reports
  // the task's failure (FT_SENDFILE, "item-not-found"). False when the task was not taken.
  bool StartARefusedUpload(const std::filesystem::path& local, const char16_t* taskId) {
    AnswerIq("set", "eicms:ft",
             "<iq type='error' from='es' to='{jid}' id='{id}'><error type='cancel'>"
             "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    std::ofstream(local) << "abc";
    NWOS_FT_SendOneFile record{};
    CopyWideFit(record.szTaskId, taskId);
    CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(local.string()));
    CopyWideFit(record.szFileName, u"a.txt");
    record.llFileSize = 3;
    return NWOA_FS_NewTask(&record, 0) == NWOA_RESULT_OK;
  }

  // Queues a stanza of `bytes` (1 MB unless told) past the queue's limit, as the engine's
  // own texts go in.
  static bool QueueFiller(size_t bytes = 1u << 20) {
    const std::string filler = "<presence><status>" + std::string(bytes, 'x') + "</status></presence>";
    return Proc()->queue()->WriteKept(nullptr, filler.data(), static_cast<int32_t>(filler.size()), ELEMENT_STANZA) ==
           QUEUE_WRITTEN;
  }

  // Stalls the server and hands the writer fillers of `fillerBytes` (16 MB unless told), one
  // once it took the last, until it is blocked in a send (WriterBlocked); true once it is,
  // with the queue emptied of the fillers the writer did not take: from then on what is
  // queued stays queued. The filler it is blocked in is larger than all the buffers on the
  // way hold, so the writer never leaves it: with 1 MB ones a loaded machine's buffers now
  // and then took the rest of it, and the writer went on to what the test had queued.
  bool BlockTheWriter(size_t fillerBytes = 16u << 20) {
    Session().Stall();
    const bool blocked = WaitUntil(
        [fillerBytes] {
          if (WriterBlocked()) return true;
          if (Proc()->queue()->Count() == 0) QueueFiller(fillerBytes);
          return false;
        },
        std::chrono::seconds(120));
    for (CElement* filler : Proc()->queue()->TakeAll()) filler->Release();
    return blocked;
  }

  // --- callbacks ---
  // The n-th callback of a kind (0 is the first), waiting up to `limit` (real time) for it.
  // On the virtual clock the wait also nudges the clock, 25 ms at a time and 2 s at most:
  // the time-out thread wakes only when the clock passes its next pass, so a thread that
  // was busy when the test advanced the clock (delivering another request, say) still gets
  // its passes. With 500 ms, a loaded machine now and then kept it busy past the last
  // nudge, and it then waited for a pass the clock never reached.
  std::optional<Callback> WaitFor(int32_t kind, size_t skip = 0,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto guard = std::chrono::steady_clock::now() + limit;
    uint64_t nudged = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      size_t seen = 0;
      for (const Callback& callback : callbacks_)
        if (callback.kind == kind && seen++ == skip) return callback;
      if (std::chrono::steady_clock::now() >= guard) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
      if (qv::clock::IsVirtual() && nudged < 2000) {
        lock.unlock();
        qv::clock::Advance(25);
        nudged += 25;
        lock.lock();
      }
    }
  }
  // A server that read the message acknowledged it, and the engine knows it before what
  // comes next: no end after this sends it again (an acknowledgement lost with its connection
  // is the one thing the engine cannot know).
  static ::testing::AssertionResult WaitAcknowledged() {
    const auto acknowledged = [] {
      CRefPtr<CTcpClient> tcp;
      if (auto* transport = static_cast<CWirelaneTcp*>(Proc()->tcpTransport.get())) tcp = transport->CurrentClient();
      if (auto* transport = static_cast<CWirelaneWS*>(Proc()->wsTransport.get()); !tcp && transport)
        tcp = transport->CurrentClient();
      return tcp && tcp->AcknowledgedBytes() >= tcp->HandedBytes();
    };
    if (WaitUntil(acknowledged, std::chrono::seconds(60))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server's system never acknowledged the message";
  }

  // What the session opened with: alice's account over the test's transport. An open with it
  // again is an open of the same account.
  NWOS_StartLoginInfo AliceInfo() const {
    return ConnectType() == CONNECT_WS      ? LoginEnvironment::AliceOverWs(xmpp_->WebSocketPort(), xmpp_->Port())
           : ConnectType() == CONNECT_HTTPS ? LoginEnvironment::AliceOverHttps(xmpp_->HttpBindingPort(), xmpp_->Port())
                                            : LoginEnvironment::AliceOverTcp(xmpp_->Port());
  }

  // An open of the session's servers with another account, its callbacks recorded here too.
  NWOA_RESULT OpenAnotherAccount(NWOS_StartLoginInfo info, const char16_t* account = u"carol@corp") {
    CopyWideFit(info.stAccount.szAccount, account);
    return NWOA_OpenAPI(&info, &LoggedInSession::OnCallback, this);
  }

  std::vector<Callback> Callbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_;
  }
  // The ids a report of kind 80 names, each followed by ";".
  static std::vector<std::string> FailedIds(const Callback& report) {
    std::vector<std::string> ids;
    const auto* record = report.result.As<NWOS_FailedMessages>();
    if (!record) return ids;
    const std::string text = Utf8(record->failedMsgIDs);
    size_t begin = 0;
    for (size_t end = text.find(';'); end != std::string::npos; end = text.find(';', begin)) {
      ids.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    EXPECT_EQ(begin, text.size()) << "every id is followed by ';': " << text;
    return ids;
  }
  // Every id named by the reports of kind 80 so far, in order.
  std::vector<std::string> AllFailedIds() {
    std::vector<std::string> ids;
    for (const Callback& callback : Callbacks())
      if (callback.kind == NW_MSG_MESSAGE_FAILED)
        for (std::string& id : FailedIds(callback)) ids.push_back(std::move(id));
    return ids;
  }
  // How often the server's sessions, all of them, took a chat message with this id whole.
  size_t DeliveredTimes(const std::string& id) {
    size_t times = 0;
    for (size_t index = 0; index < Server().SessionCount(); ++index)
      if (const auto session = Server().Session(index, std::chrono::milliseconds(0)))
        for (const testkit::xmpp::Stanza& stanza : session->Received())
          times += stanza.name == "message" && stanza.Attr("id") == id;
    return times;
  }
  // How often the reports of kind 80 named this id.
  size_t ReportedTimes(const std::string& id) {
    const std::vector<std::string> ids = AllFailedIds();
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
  }
  // Each callback on the thread that raised it, before it is recorded: a test that plays a
  // client acting on callbacks at once (as the main client does) acts here.
  virtual void OnApplicationCallback(int32_t /*kind*/, int32_t /*code*/, void* /*input*/, void* /*result*/) {}
  size_t CountOf(int32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Callback& callback : callbacks_) count += callback.kind == kind;
    return count;
  }

  // The application's callback, for a test that opens again with this fixture's context.
  static void OnCallback(int32_t kind, int32_t code, void* input, void* result, void* extra, void* self) {
    auto* fixture = static_cast<LoggedInSession*>(self);
    fixture->OnApplicationCallback(kind, code, input, result);
    Callback callback{kind, code, RecordCopy::Of(input), RecordCopy::Of(result), RecordCopy::Of(extra)};
    std::lock_guard<std::mutex> lock(fixture->mutex_);
    fixture->callbacks_.push_back(std::move(callback));
    fixture->changed_.notify_all();
  }

 private:
  LoginEnvironment environment_{kSalt};
  std::unique_ptr<testkit::xmpp::XmppServer> xmpp_;
  std::shared_ptr<testkit::xmpp::XmppSession> session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Callback> callbacks_;
};

// A table over the transports whose server may stall: its rows' parameter holds the connect
// type first. The socket takes a large message whole while a stalled server's buffer takes a
// few kilobytes of it; what a stalled binding server holds unanswered is ended by a
// transfer's stall bound (shortened from 30 s); a countdown lasts until a row ends it.
template <class Row>
class StallingServerTable : public LoggedInSession, public ::testing::WithParamInterface<Row> {
 protected:
  static constexpr std::chrono::seconds kGenerous{60};

  int32_t ConnectType() const override { return std::get<0>(this->GetParam()); }
  std::string ExtraTestIni() const override {
    return "[SERVER]\nwaitlogin_time=3600\n[TEST]\nsend_buffer_bytes=4194304\nstall_seconds=2\n";
  }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override {
    options.receiveBufferBytes = 4096;
    options.httpHoldWhenStalled = true;
  }
};

}  // namespace wirelane::testing
