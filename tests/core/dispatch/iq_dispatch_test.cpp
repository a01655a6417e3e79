/*
 * Checks how ENR_ProcessIq routes a received iq: to the pending request its id belongs to, to the
 * push handler of its query namespace, to a new request for a pushed sync, or to a direct reply
 * for a disco query. Stanzas are written as text and go through the stream parser first, as they
 * would on a connection. Recording handlers note in Seen() which of them ran, while completed
 * requests show up as callbacks on the TestProc. Handler tables, id prefix and request list are
 * process-wide, so the fixture sets them up before each test and clears the list afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "StanzaFixture.h"
#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"

namespace wirelane {
namespace {

// What the test handlers saw, as "handler:id of the stanza".
std::vector<std::string>& Seen() {
  // The handlers are plain functions without an object of their own, so what they record has to
  // live in one shared place. SetUp and the loops clear it.
  static std::vector<std::string> seen;
  return seen;
}

// A handler receives just the node and the network object, so its name is a template argument.
// Each name gives a separate function that can be registered by address.
template <const char* Name>
void Record(XmlNode* iq, CNetworkProc*) {
  const char* id = xml_GetAttr(iq, "id");
  // A stanza without an id is recorded as "name:", because a null pointer must not be appended to
  // a string.
  Seen().push_back(std::string(Name) + ":" + (id ? id : ""));
}

// These are named arrays because a string literal cannot be a template argument for a pointer.
constexpr char kMsg[] = "msg", kStop[] = "stop", kFt[] = "ft", kSys[] = "sys", kEvent[] = "event",
               kGsFt[] = "gsft", kLogin[] = "login", kFriend[] = "friend", kHistory[] = "history",
               kStatus[] = "status", kStick[] = "stick", kUconf[] = "uconf", kSignal[] = "signal", kData[] = "data";

constexpr int32_t kTestKind = 77;

// Reads the answer's "value" attribute as the result, as a request class would.
class AnswerRequest : public CRequest {
 public:
  explicit AnswerRequest(CNetworkProc* owner) : CRequest(owner, kTestKind) {}
  // The type attribute decides, not the children: an error goes to IqError, which takes the code
  // from the stanza, and anything else succeeds with code 0.
  void IqResult(XmlNode* iq, CNetworkProc* proc) override {
    const char* type = xml_GetAttr(iq, "type");
    if (type && std::string(type) == "error") {
      IqError(iq, proc);
      return;
    }
    // An answer without a value attribute yields -1.
    SetResult(0, new CParam_Int(xml_GetAttrIntValue(iq, "value", -1)), true);
  }
};

// The dispatcher calls this to create the request that reads a pushed sync.
CRequest* MakeSync(CNetworkProc* proc) { return new AnswerRequest(proc); }

class IqDispatch : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so registering a namespace that already has a handler
  // must succeed as well.
  void SetUp() override {
    NWO_SetStanzaIdPrefixForNode(u"");
    Seen().clear();
    const std::vector<std::pair<const char*, IqHandler>> routes = {
        {"eicms:msg", &Record<kMsg>},
        {"eicms:stop_service", &Record<kStop>},
        {"eicms:ft", &Record<kFt>},
        {"eicms:sys_msg", &Record<kSys>},
        {"eicms:event", &Record<kEvent>},
        {"eicms:gs:ft", &Record<kGsFt>},
        {"eicms:login_notice", &Record<kLogin>},
        {"eicms:friend:event", &Record<kFriend>},
        {"eicms:chat:history", &Record<kHistory>},
        {"eicms:msg_status", &Record<kStatus>},
        {"eicms:dialog_stick", &Record<kStick>},
        {"eicms:uconf", &Record<kUconf>},
    };
    for (const auto& [xmlns, handler] : routes) ASSERT_TRUE(ENR_RegisterIqHandler(xmlns, handler)) << xmlns;
    // The media namespace has two handlers; which of them runs depends on the child element inside
    // the query.
    ENR_RegisterMediaHandlers(&Record<kSignal>, &Record<kData>);
    ASSERT_TRUE(ENR_RegisterSyncRequest("eicms:sync", &MakeSync));
    ASSERT_TRUE(ENR_RegisterSyncRequest("eicms:m_sync", &MakeSync));
  }
  void TearDown() override { CRequestList::Clear(); }

  // Feeds stanzas through the stream parser into the dispatcher, as a transport does.
  void Receive(const std::string& stanzas) {
    // Several stanzas can be passed in one text, and the callback then runs for each in turn.
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    // The pointer travels as void*, so it has to be cast back to TestProc*, the type it was passed
    // as, before it converts to the base class.
    parser.SetCallback(1, 1, [](XmlNode* node, void* proc) { ENR_ProcessIq(node, static_cast<TestProc*>(proc)); },
                       &proc);
    // The stream element stays open, as on a live connection, which is why Parse is told that this
    // is not the last piece.
    const std::string text = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>" + stanzas;
    ASSERT_TRUE(parser.Parse(text.data(), static_cast<int>(text.size()), false));
  }

  int32_t AddPending() {
    auto* request = new AnswerRequest(&proc);
    // The id is read before the list takes the request, and callers get the id rather than a
    // pointer that may not outlive the answer.
    const int32_t id = request->id;
    EXPECT_TRUE(CRequestList::Add(request));
    return id;
  }

  TestProc proc;
};

TEST_F(IqDispatch, PushesReachTheHandlerOfTheirNamespace) {
  struct Case {
    std::string stanza;
    std::vector<std::string> seen;
  };
  auto set = [](const std::string& xmlns, const std::string& inside = "") {
    return "<iq type='set' from='es' to='a@corp/pc' id='p1'><query xmlns='" + xmlns + "'>" + inside +
           "</query></iq>";
  };
  // An empty list means that the stanza is dropped. Namespaces are compared with case, so
  // EICMS:msg reaches nobody, and the child must be called query. Media also accepts get and
  // result, but not error, while eicms:msg ignores a get. With both children present signal wins,
  // even when data comes first.
  const std::vector<Case> cases = {
      {set("eicms:msg"), {"msg:p1"}},
      {set("eicms:stop_service"), {"stop:p1"}},
      {set("eicms:ft"), {"ft:p1"}},
      {set("eicms:sys_msg"), {"sys:p1"}},
      {set("eicms:event"), {"event:p1"}},
      {set("eicms:gs:ft"), {"gsft:p1"}},
      {set("eicms:login_notice"), {"login:p1"}},
      {set("eicms:friend:event"), {"friend:p1"}},
      {set("eicms:chat:history"), {"history:p1"}},
      {set("eicms:msg_status"), {"status:p1"}},
      {set("eicms:dialog_stick"), {"stick:p1"}},
      {set("eicms:uconf"), {"uconf:p1"}},
      {set("eicms:media", "<signal type='invite'/>"), {"signal:p1"}},
      {set("eicms:media", "<data/><signal/>"), {"signal:p1"}},
      {set("eicms:media", "<data/>"), {"data:p1"}},
      {set("eicms:media"), {}},
      {"<iq type='get' id='g1'><query xmlns='eicms:media'><data/></query></iq>", {"data:g1"}},
      {"<iq type='result' id='r1'><query xmlns='eicms:media'><data/></query></iq>", {"data:r1"}},
      {"<iq type='error' id='e1'><query xmlns='eicms:media'><data/></query></iq>", {}},
      {"<iq type='get' id='g2'><query xmlns='eicms:msg'/></iq>", {}},
      {set("eicms:dept"), {}},
      {set("eicms:gconf"), {}},
      {set("eicms:perm"), {}},
      {set("eicms:unknown"), {}},
      {set("EICMS:msg"), {}},
      {"<iq type='set' id='n1'><query/></iq>", {}},
      {"<iq type='set' id='n2'><other xmlns='eicms:msg'/></iq>", {}},
      {"<iq id='t1'><query xmlns='eicms:msg'/></iq>", {}},
      {"<message type='set' id='m1'><query xmlns='eicms:msg'/></message>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    Seen().clear();
    Receive(c.stanza);
    EXPECT_EQ(Seen(), c.seen);
  }
  // Nothing is drained or cleared inside the loop, so these two checks cover all the cases above.
  EXPECT_TRUE(proc.Drain().empty()) << "no push is answered";
  EXPECT_TRUE(proc.callbacks.empty());
}

TEST_F(IqDispatch, AnswerCompletesItsPendingRequestExactlyOnce) {
  struct Case {
    const char* label;
    std::u16string node;  // the prefix is "WIN_" + node + "_" after binding
    std::string id_format;  // %d stands for the pending request's id
    const char* type;
    bool answers;
    int32_t code;
  };
  // Only the start of the id after the prefix is read as a number: for request 12, WIN_12xyz still
  // completes it. The prefix must match exactly, so win_12, a bare 12, and after binding to alice
  // both WIN_12 and WIN_bob_12 complete nothing.
  const std::vector<Case> cases = {
      {"result before binding", u"", "WIN_%d", "result", true, 0},
      {"error answer", u"", "WIN_%d", "error", true, 16},
      {"digits then letters", u"", "WIN_%dxyz", "result", true, 0},
      {"prefix in another case", u"", "win_%d", "result", false, 0},
      {"bare number", u"", "%d", "result", false, 0},
      {"result after binding", u"alice", "WIN_alice_%d", "result", true, 0},
      {"old prefix after binding", u"alice", "WIN_%d", "result", false, 0},
      {"another user's prefix", u"alice", "WIN_bob_%d", "result", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NWO_SetStanzaIdPrefixForNode(c.node);
    proc.callbacks.clear();
    Seen().clear();
    const int32_t id = AddPending();
    // Taken after the request was added, so an accepted answer must bring the count to one less
    // and a foreign one must leave it unchanged.
    const int32_t pending = CRequestList::Count();
    char stanza_id[64];
    std::snprintf(stanza_id, sizeof stanza_id, c.id_format.c_str(), id);
    // The answer carries a namespace that also has a push handler: it must go to the request.
    const std::string answer = std::string("<iq type='") + c.type + "' id='" + stanza_id +
                               "' value='5'><query xmlns='eicms:msg'/><error><conflict/></error></iq>";
    // The same answer arrives twice. The first copy removes the request, so the second finds none
    // and must cause neither a callback nor a handler call.
    Receive(answer + answer);
    if (c.answers) {
      ASSERT_EQ(proc.callbacks.size(), 1u) << "second copy of the answer is no request's";
      EXPECT_EQ(proc.callbacks[0].kind, kTestKind);
      // Both answer types contain the conflict element, but only type='error' turns it into code
      // 16; a result stays at 0.
      EXPECT_EQ(proc.callbacks[0].code, c.code);
      EXPECT_EQ(CRequestList::Count(), pending - 1);
      EXPECT_TRUE(Seen().empty());
    } else {
      EXPECT_TRUE(proc.callbacks.empty());
      EXPECT_EQ(CRequestList::Count(), pending);
      // An invalidated request leaves the list on the time-out thread's next pass; wait
      // for it, so the next case counts from a settled list.
      CRequestList::IqInvalid(id);
      // Gives the thread up to about ten seconds, 1000 passes of 10 ms, and stops as soon as the
      // count has dropped.
      for (int pass = 0; pass < 1000 && CRequestList::Count() != pending - 1; ++pass)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(CRequestList::Count(), pending - 1);
    }
  }
}

TEST_F(IqDispatch, PushedSyncIsReadByAFreshRequestCompletedAtOnce) {
  struct Case {
    const char* label;
    std::string stanza;
    size_t callbacks;
  };
  // A pushed sync needs both from and to. If either is missing no callback comes, although the
  // namespace is registered.
  const std::vector<Case> cases = {
      {"sync with both addresses", "<iq type='set' from='es' to='a@corp/pc' id='s1' value='3'>"
                                   "<query xmlns='eicms:sync'/></iq>", 1},
      {"m_sync", "<iq type='set' from='es' to='a@corp/pc' id='s2' value='4'><query xmlns='eicms:m_sync'/></iq>", 1},
      {"no to", "<iq type='set' from='es' id='s3'><query xmlns='eicms:sync'/></iq>", 0},
      {"no from", "<iq type='set' to='a@corp/pc' id='s4'><query xmlns='eicms:m_sync'/></iq>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    proc.callbacks.clear();
    const int32_t before = CRequestList::Count();
    Receive(c.stanza);
    EXPECT_EQ(proc.callbacks.size(), c.callbacks);
    EXPECT_EQ(CRequestList::Count(), before) << "the request made for the push is gone again";
    for (const auto& callback : proc.callbacks) {
      EXPECT_EQ(callback.kind, kTestKind);
      EXPECT_EQ(callback.code, 0);
    }
  }
}

// WIN_999 has the form of an own id, but no request is pending under it, so the query is answered
// under the id it came with. The browse query gets no reply, which leaves one stanza in the queue.
TEST_F(IqDispatch, DiscoQueriesAreAnsweredForAnyRequestlessId) {
  Receive("<iq type='get' from='bob@corp/pc' id='WIN_999'><query xmlns='http://jabber.org/protocol/disco#items'/>"
          "</iq><iq type='get' from='bob@corp/pc' id='b1'><query xmlns='jabber:iq:browse'/></iq>");
  const std::vector<Queued> sent = proc.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "<iq type='result' id='WIN_999'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>");
  EXPECT_TRUE(Seen().empty());
}

// The namespaces that can have a handler are a fixed set. Media is refused here because it has its
// own registration call, and the sync table does not accept a push namespace such as eicms:msg. A
// refused registration returns false, which is why SetUp asserts the results of its own.
TEST(IqDispatchTable, UnknownNamespacesCannotBeRegistered) {
  EXPECT_FALSE(ENR_RegisterIqHandler("eicms:dept", &Record<kMsg>));
  EXPECT_FALSE(ENR_RegisterIqHandler("eicms:media", &Record<kMsg>));
  EXPECT_FALSE(ENR_RegisterIqHandler(nullptr, &Record<kMsg>));
  EXPECT_FALSE(ENR_RegisterSyncRequest("eicms:msg", &MakeSync));
  // A null stanza has to be ignored before the network object, null here too, is used.
  ENR_ProcessIq(nullptr, nullptr);
}

}  // namespace
}  // namespace wirelane
