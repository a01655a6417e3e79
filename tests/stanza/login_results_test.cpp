// The readers of the sign-in, bind and password answers, fed with stanzas parsed by the
// real stream parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/dispatch/Carriers.h"
#include "core/transport/LoginResults.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/TextFit.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {
namespace login_results_test {
namespace {

// The code expected when a request fails and the answer gives no condition or code to translate.
constexpr int32_t kNoInfo = 0x7FFFFFFF;

// Gives null a visible text of its own, so a null string cannot pass for an empty one in the
// comparisons below.
std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string("<null>"); }

// The cast is unchecked, so use it only with requests whose record is a login record. The record
// stays the property of the request.
NWOS_LoginRes* LoginResOf(const CRequest& request) {
  return request.result ? static_cast<NWOS_LoginRes*>(request.result->GetValue()) : nullptr;
}

// Counts whole lines that match exactly among the recent journal lines. Clear the journal first if
// only the lines of one request should count.
int CountLines(const std::string& text) {
  int count = 0;
  for (const journo::Line& line : journo::RecentLines())
    if (line.text == text) ++count;
  return count;
}

// An empty jid differs from null: it means that a record is expected but its JID is not compared.
// Only the redirect row uses it.
struct SignCase {
  const char* what;
  const char* answer;
  bool done;
  int32_t code;
  const char* jid;  // the login record's JID; null: no record
};

// The sign-in readers of both families read the same answers alike.
const SignCase kSignCases[] = {
    {"full JID in to", "<iq type='result' id='WIN_11' to='alice@corp.example/desk'/>", true, 0, "alice@corp.example"},
    {"bare JID in to", "<iq type='result' id='WIN_11' to='alice@corp.example'/>", true, 0, "alice@corp.example"},
    {"to and jid together", "<iq type='result' to='a@b/c'><jid>a@b/c</jid></iq>", true, kNoInfo, nullptr},
    {"neither to nor jid", "<iq type='result'/>", true, kNoInfo, nullptr},
    {"a jid without text", "<iq type='result'><jid/></iq>", true, kNoInfo, nullptr},
    {"no type goes to the error reader", "<iq to='a@b/c'/>", true, kNoInfo, nullptr},
    {"an unexpected type is left alone", "<iq type='set' to='a@b/c'/>", false, 0, nullptr},
    {"error without error element", "<iq type='error'/>", true, kNoInfo, nullptr},
    {"error without condition", "<iq type='error'><error/></iq>", true, kNoInfo, nullptr},
    {"not-authorized", "<iq type='error'><error condition='not-authorized'/></iq>", true, 100, nullptr},
    {"service-busy", "<iq type='error'><error condition='service-busy'/></iq>", true, 102, nullptr},
    {"service-unavailable", "<iq type='error'><error condition='Service-Unavailable'/></iq>", true, 103, nullptr},
    {"user-deleted", "<iq type='error'><error condition='user-deleted'/></iq>", true, 104, nullptr},
    {"company-inactive", "<iq type='error'><error condition='company-inactive'/></iq>", true, 105, nullptr},
    {"service-error", "<iq type='error'><error condition='service-error'/></iq>", true, 106, nullptr},
    {"client-version-lower", "<iq type='error'><error condition='CLIENT-VERSION-LOWER'/></iq>", true, 107, nullptr},
    {"password-weakest", "<iq type='error'><error condition='password-weakest'/></iq>", true, 108, nullptr},
    {"unknown condition", "<iq type='error'><error condition='rate-limited'/></iq>", true, 109, nullptr},
    {"redirect without servers", "<iq type='error'><error condition='item-not-found'/></iq>", true, 101, ""},
};

// Runs the one table against a given request class, with a new owner and request for each row, so
// that a difference between the transports shows up under its family name.
template <class Request> void RunSignCases(const char* family) {
  for (const SignCase& c : kSignCases) {
    TestProc proc;
    Request request(&proc);
    ParsedStanza answer(c.answer);
    request.IqResult(answer.node(), &proc);
    SCOPED_TRACE(std::string(family) + ": " + c.what);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    // Being marked invalid and calling back belong to the answer that names only a jid. No row has
    // that form, so neither may happen here.
    EXPECT_FALSE(request.invalid);
    EXPECT_TRUE(proc.callbacks.empty());
    NWOS_LoginRes* login = LoginResOf(request);
    // A failed or ignored sign-in leaves no login record. The redirect is the one error in the
    // table that does.
    if (!c.jid) {
      EXPECT_EQ(login, nullptr);
      continue;
    }
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(request.result->ClassName(), "CParameter");
    EXPECT_EQ(login->nForceModify, 0);
    EXPECT_EQ(login->res, nullptr);
    // The redirect row has no server list, so this pointer must be null there as well.
    EXPECT_EQ(login->pVUVServer, nullptr);
    // Skips the comparison for the redirect row, whose expected JID is the empty marker.
    if (*c.jid) {
      EXPECT_EQ(Utf8(login->pszJID), c.jid);
    }
  }
}

TEST(SignInAnswers, TcpSignInReadsResultsAndErrors) { RunSignCases<CIqAuth>("tcp"); }
TEST(SignInAnswers, HttpSignInReadsResultsAndErrors) { RunSignCases<CIqHttpSign>("http"); }
TEST(SignInAnswers, WebSocketSignInReadsResultsAndErrors) { RunSignCases<CIqWSSign>("ws"); }

// Pins the numbers as literals, so a change to a kind or a timeout has to be made here too. TCP
// sign-in waits 120 seconds, the other two 20.
TEST(SignInAnswers, KindsAndTimeouts) {
  TestProc proc;
  EXPECT_EQ(CIqAuth(&proc).kind, 12);
  EXPECT_EQ(CIqAuth(&proc).timeoutSeconds, 120);
  EXPECT_EQ(CIqHttpSign(&proc).kind, 14);
  EXPECT_EQ(CIqHttpSign(&proc).timeoutSeconds, 20);
  EXPECT_EQ(CIqWSSign(&proc).kind, 15);
  EXPECT_EQ(CIqWSSign(&proc).timeoutSeconds, 20);
  EXPECT_EQ(CIqResBind(&proc).kind, 9);
  EXPECT_EQ(CIqSyncSetPswd(&proc).kind, 23);
  EXPECT_EQ(CIqKickUser(&proc).kind, 31);
}

// The same stanza gives two outcomes. The HTTP reader looks for an error child first and reports
// 104 without a record; the TCP reader goes by the type result and takes the bare JID a@b from the
// to attribute.
TEST(SignInAnswers, OnlyTheHttpFormTreatsAnErrorChildOfAResultAsAnError) {
  const char* answer = "<iq type='result' to='a@b/c'><error condition='user-deleted'/></iq>";
  TestProc proc;
  CIqHttpSign http(&proc);
  http.IqResult(ParsedStanza(answer).node(), &proc);
  EXPECT_EQ(http.errorCode, 104);
  EXPECT_EQ(LoginResOf(http), nullptr);
  CIqAuth tcp(&proc);
  tcp.IqResult(ParsedStanza(answer).node(), &proc);
  EXPECT_EQ(tcp.errorCode, 0);
  ASSERT_NE(LoginResOf(tcp), nullptr);
  EXPECT_EQ(Utf8(LoginResOf(tcp)->pszJID), "a@b");
}

TEST(SignInAnswers, ARedirectCarriesTheServersOfItsItemsByProtocol) {
  // Each item tests one rule. The gopher item has an unknown protocol, WS and ITEM show that case
  // does not matter, the item with an empty host is skipped, and the element named other is
  // ignored although its attributes are complete.
  const char* answer =
      "<iq type='error'><error condition='ITEM-NOT-FOUND'><eimserver>"
      "<item proto='tcp' host='tcp1.example' port='5222'/>"
      "<item proto='gopher' host='odd.example' port='70'/>"
      "<item proto='WS' host='ws.example' port='443'/>"
      "<item proto='tcp' host='' port='1'/>"
      "<other proto='http' host='ignored.example' port='80'/>"
      "<ITEM proto='tcp' host='tcp2.example' port='5223'/>"
      "</eimserver></error></iq>";
  // Empties the journal so that the count at the end covers this answer only.
  journo::ClearRecent();
  TestProc proc;
  CIqAuth request(&proc);
  request.IqResult(ParsedStanza(answer).node(), &proc);
  // A redirect is an error that still carries a record, so the caller has to look at the result
  // even when the code is not 0.
  EXPECT_EQ(request.errorCode, 101);
  NWOS_LoginRes* login = LoginResOf(request);
  ASSERT_NE(login, nullptr);
  ASSERT_NE(login->pVUVServer, nullptr);
  const NWOS_VUVServer& servers = *login->pVUVServer;
  EXPECT_EQ(servers.bRedirect, 1);
  EXPECT_EQ(Utf8(servers.stTcp.szHost), "tcp2.example");  // the later item of a protocol wins
  EXPECT_EQ(servers.stTcp.wPort, 5223);
  EXPECT_EQ(servers.stTcp.nProto, 1);
  // HTTP appears only in the ignored element and HTTPS not at all. Both keep an empty host, which
  // is how an unnamed protocol shows.
  EXPECT_EQ(Utf8(servers.stHttp.szHost), "");
  EXPECT_EQ(Utf8(servers.stHttps.szHost), "");
  EXPECT_EQ(Utf8(servers.stWs.szHost), "ws.example");
  EXPECT_EQ(servers.stWs.wPort, 443);
  EXPECT_EQ(servers.stWs.nProto, 4);
  // Exactly one line, from the gopher item; the empty host and the wrongly named element must not
  // be reported this way.
  EXPECT_EQ(CountLines("proto is invalid"), 1);
}

// The list is the markup placed inside the error element, and hasServers says whether the record
// must point to a server block.
struct RedirectListCase {
  const char* what;
  const char* list;
  bool hasServers;
};

TEST(SignInAnswers, RedirectListsWithoutAUsableItem) {
  // An item needs both proto and host to count. One that has both makes the server block exist
  // even if its protocol is unknown, so a block that is present may still name no usable server.
  const RedirectListCase cases[] = {
      {"no eimserver", "", false},
      {"empty eimserver", "<eimserver/>", false},
      {"items without host or proto", "<eimserver><item proto='tcp'/><item host='h'/></eimserver>", false},
      {"only an unknown protocol still counts", "<eimserver><item proto='x' host='h' port='1'/></eimserver>", true},
  };
  for (const RedirectListCase& c : cases) {
    std::string answer = std::string("<iq type='error'><error condition='item-not-found'>") + c.list + "</error></iq>";
    TestProc proc;
    CIqWSSign request(&proc);
    request.IqResult(ParsedStanza(answer).node(), &proc);
    EXPECT_EQ(request.errorCode, 101) << c.what;
    // The login record exists in each row; only its server pointer depends on the list.
    ASSERT_NE(LoginResOf(request), nullptr) << c.what;
    EXPECT_EQ(LoginResOf(request)->pVUVServer != nullptr, c.hasServers) << c.what;
  }
}

// The jid as sent, followed by the two parts expected in the event.
struct SessionExistsCase {
  const char* jid;
  const char* bare;
  const char* resource;
};

// A jid without a to attribute does not complete the sign-in. It raises an event of kind 16, and
// the request is marked invalid instead of done.
TEST(SignInAnswers, AnAnswerNamingOnlyAJidReportsTheExistingSessionAndDropsTheRequest) {
  const SessionExistsCase cases[] = {
      {"bob@corp.example/mobile", "bob@corp.example", "mobile"},
      {"bob@corp.example", "bob@corp.example", ""},
      {"bob@corp.example/pc/2", "bob@corp.example", "pc/2"},
  };
  for (const SessionExistsCase& c : cases) {
    TestProc receiver;
    TestProc owner;
    std::string bare, resource;
    // Copies both fields while the callback runs, so the checks after IqResult do not depend on
    // how long the event record lives.
    auto keep = [&](const TestProc::Callback& cb) {
      auto* info = static_cast<NWOS_ExistSessionInfo*>(cb.result);
      bare = Utf8(info->szJid);
      resource = Utf8(info->szResource);
    };
    // Both objects get the same function, so the copied strings do not tell who was called; the
    // callback counts of the two do.
    receiver.onCallback = keep;
    owner.onCallback = keep;
    std::string answer = std::string("<iq type='result'><jid>") + c.jid + "</jid></iq>";

    // Over TCP the event goes to the object the answer arrived on ...
    CIqAuth tcp(&owner);
    tcp.IqResult(ParsedStanza(answer).node(), &receiver);
    EXPECT_TRUE(tcp.invalid);
    EXPECT_FALSE(tcp.done);
    ASSERT_EQ(receiver.callbacks.size(), 1u) << c.jid;
    EXPECT_EQ(receiver.callbacks[0].kind, 16);
    EXPECT_EQ(receiver.callbacks[0].code, 0);
    EXPECT_EQ(receiver.callbacks[0].input, nullptr);
    // The owner is a different object from the receiver here, which is what makes the two routes
    // distinguishable.
    EXPECT_TRUE(owner.callbacks.empty());
    EXPECT_EQ(bare, c.bare);
    EXPECT_EQ(resource, c.resource);

    // ... over HTTP to the request's owner.
    CIqHttpSign http(&owner);
    http.IqResult(ParsedStanza(answer).node(), &receiver);
    EXPECT_TRUE(http.invalid);
    // Still the single callback from the TCP part; the HTTP request must not add another to the
    // receiver.
    EXPECT_EQ(receiver.callbacks.size(), 1u);
    ASSERT_EQ(owner.callbacks.size(), 1u);
    EXPECT_EQ(owner.callbacks[0].kind, 16);
    EXPECT_EQ(bare, c.bare);
    EXPECT_EQ(resource, c.resource);
  }
}

// Null and empty both mean that no condition was given. Case is ignored but spaces are not: with a
// trailing blank, "not-authorized " falls to 109, the code for unknown conditions.
TEST(SignInAnswers, ErrorCodeOfConditions) {
  EXPECT_EQ(NWO_LoginErrorCode(nullptr), kNoInfo);
  EXPECT_EQ(NWO_LoginErrorCode(""), kNoInfo);
  EXPECT_EQ(NWO_LoginErrorCode("Not-Authorized"), 100);
  EXPECT_EQ(NWO_LoginErrorCode("not-authorized "), 109);
}

// Used by the bind and the password tests. A null jid means that no record is expected.
struct BindCase {
  const char* what;
  const char* answer;
  bool done;
  int32_t code;
  const char* jid;
};

TEST(BindAnswers, TheBoundBareJidIsTheResult) {
  // The bind element counts only in its own namespace and with a jid that has text. An answer
  // without a type fails even when its bind element is complete, and one with an unexpected type
  // leaves the request open.
  const BindCase cases[] = {
      {"bound", "<iq type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>carol@x.example/pc</jid></bind></iq>",
       true, 0, "carol@x.example"},
      {"bound without resource",
       "<iq type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>carol@x.example</jid></bind></iq>", true, 0,
       "carol@x.example"},
      {"other namespace", "<iq type='result'><bind xmlns='urn:other'><jid>c@x/pc</jid></bind></iq>", true, kNoInfo,
       nullptr},
      {"no jid", "<iq type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>", true, kNoInfo, nullptr},
      {"empty jid", "<iq type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid/></bind></iq>", true,
       kNoInfo, nullptr},
      {"stanza error", "<iq type='error'><error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       true, 16, nullptr},
      {"no type", "<iq><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>c@x/pc</jid></bind></iq>", true, kNoInfo,
       nullptr},
      {"unexpected type", "<iq type='get'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>c@x</jid></bind></iq>",
       false, 0, nullptr},
  };
  for (const BindCase& c : cases) {
    TestProc proc;
    CIqResBind request(&proc);
    request.IqResult(ParsedStanza(c.answer).node(), &proc);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    if (!c.jid) {
      EXPECT_EQ(request.result, nullptr);
      continue;
    }
    ASSERT_NE(request.result, nullptr);
    // The record is a plain wide string and not a login record, so LoginResOf must not be used on
    // it.
    EXPECT_STREQ(request.result->ClassName(), "CParam_WString");
    EXPECT_EQ(Utf8(static_cast<const WCHAR*>(request.result->GetValue())), c.jid);
  }
}

// Only the type decides here: a result succeeds even with an error element inside. An answer
// without a type leaves the request open, while sign-in and bind treat it as a failure.
TEST(PasswordAnswers, AResultCompletesWithoutRecordAndAnErrorIsRead) {
  const BindCase cases[] = {
      {"result", "<iq type='result'/>", true, 0, nullptr},
      {"result with a stray error", "<iq type='result'><error code='500'/></iq>", true, 0, nullptr},
      {"error", "<iq type='error'><error code='406'/></iq>", true, 406, nullptr},
      {"no type", "<iq/>", false, 0, nullptr},
      {"unexpected type", "<iq type='set'/>", false, 0, nullptr},
  };
  for (const BindCase& c : cases) {
    TestProc proc;
    CIqSyncSetPswd password(&proc);
    password.IqResult(ParsedStanza(c.answer).node(), &proc);
    EXPECT_EQ(password.done, c.done) << c.what;
    EXPECT_EQ(password.errorCode, c.code) << c.what;
    EXPECT_EQ(password.result, nullptr) << c.what;
    // The kick request gets the same answers and must end each time with the same state and code
    // as the password request.
    CIqKickUser kick(&proc);
    kick.IqResult(ParsedStanza(c.answer).node(), &proc);
    EXPECT_EQ(kick.done, c.done) << c.what;
    EXPECT_EQ(kick.errorCode, c.code) << c.what;
  }
}

}  // namespace
}  // namespace login_results_test
}  // namespace wirelane

namespace wirelane {
namespace login_results_test {
namespace {

// The record column says whether a login record is expected; forceModify is compared only if there
// is one.
struct SessionCase {
  const char* what;
  const char* answer;
  bool done;
  int32_t code;
  bool record;
  int32_t forceModify;
};

// The answer itself names no user, so the JID of the record has to come from the object that owns
// the request.
TEST(SessionAnswers, TheSessionResultCarriesTheUsersJidAndThePasswordDemand) {
  const char* ns = "urn:ietf:params:xml:ns:xmpp-session";
  const std::string open = std::string("<iq type='result'><session xmlns='") + ns + "'>";
  // Holds the texts that the table below points into with c_str(), so it must outlive that table
  // and keep its order: entry 3, for example, is the unreadable demand.
  const std::string cases_text[] = {
      open + "</session></iq>",
      open + "<password force_modify='1'/></session></iq>",
      open + "<password force_modify='0'/></session></iq>",
      open + "<password force_modify='yes'/></session></iq>",
      "<iq type='result'><session xmlns='urn:other'/></iq>",
      "<iq type='result'/>",
      "<iq><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
      "<iq type='error'><error code='409'/></iq>",
      "<iq type='get'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
  };
  // A force_modify value that is not a number, such as "yes", reads as 0. The session still
  // succeeds and no password change is asked for.
  const SessionCase cases[] = {
      {"plain session", cases_text[0].c_str(), true, 0, true, 0},
      {"password change asked", cases_text[1].c_str(), true, 0, true, 1},
      {"password change not asked", cases_text[2].c_str(), true, 0, true, 0},
      {"an unreadable demand", cases_text[3].c_str(), true, 0, true, 0},
      {"another namespace", cases_text[4].c_str(), true, kNoInfo, false, 0},
      {"no session", cases_text[5].c_str(), true, kNoInfo, false, 0},
      {"no type", cases_text[6].c_str(), true, kNoInfo, false, 0},
      {"error", cases_text[7].c_str(), true, 409, false, 0},
      {"another type", cases_text[8].c_str(), false, 0, false, 0},
  };
  NWOS_StartLoginInfo start{};
  CEIMNetworkProc proc(&start);
  ASSERT_NE(proc.GetLoginInfo(), nullptr);
  // Has to be set before the requests run, since this is the JID they report.
  CopyWideFit(proc.GetLoginInfo()->szJid, u"dave@corp.example/desk");
  for (const SessionCase& c : cases) {
    CIqSession request(&proc);
    EXPECT_EQ(request.kind, 10);
    request.IqResult(ParsedStanza(c.answer).node(), &proc);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    NWOS_LoginRes* login = LoginResOf(request);
    ASSERT_EQ(login != nullptr, c.record);
    // Rows that expect no record end here, as the assertion above has already compared its
    // presence.
    if (!login) continue;
    // The JID is passed on with its resource, unlike the sign-in answers, which report the bare
    // form.
    EXPECT_EQ(Utf8(login->pszJID), "dave@corp.example/desk");
    EXPECT_EQ(login->nForceModify, c.forceModify);
  }
}

// With an owner that supplies no user, the session still succeeds, and the missing JID is a null
// pointer in the record. Code that uses the record must allow for that.
TEST(SessionAnswers, WithoutAUserTheResultHasNoJid) {
  TestProc proc;
  CIqSession request(&proc);
  request.IqResult(ParsedStanza("<iq type='result'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>").node(),
                   &proc);
  ASSERT_NE(LoginResOf(request), nullptr);
  EXPECT_EQ(LoginResOf(request)->pszJID, nullptr);
}

}  // namespace
}  // namespace login_results_test
}  // namespace wirelane
