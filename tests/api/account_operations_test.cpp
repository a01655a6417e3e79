// Account, organisation and configuration operations end to end against the protocol test
// server: the exact stanzas, the checks, the answers in the callback, errors and time-outs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/AccountOperations.h"
#include "core/transport/LibraryState.h"
#include "tests/api/LoggedInSession.h"
#include "win32/process.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;

using testing::Utf8;

// Adds no member of its own; the separate type gives these tests their suite name. The expected
// stanzas below hold only for the log-in as alice@corp with the resource PC.
class AccountOperationsTest : public testing::LoggedInSession {
 protected:
  // The stanza the operation sent, found by its id.
};

// Shared by most expected stanzas, always followed by the id. The table test compares whole
// strings, so the attribute order and the single quotes count. The two jabber:iq:register stanzas
// don't use it: they carry no from, and their id stands before the to.
const std::string kMe = "from='alice@corp/PC' to='es'";

struct GoldenCase {
  const char* name;
  std::function<NWOA_RESULT()> call;
  // A function and not a fixed text, because the id is known only when the row runs.
  std::function<std::string(const std::string& id)> stanza;
};

// Each row makes one call and compares the text that went out under its id, byte for byte. Names
// and values with markup characters are there for the escaping: p&'w has to leave as
// p&amp;&apos;w.
TEST_F(AccountOperationsTest, EachOperationSendsItsStanza) {
  // Static, so that the lambdas in the table can name the records without capturing them. The
  // fields left out are zeroed: plain has a null filter, which is how its row asks for a stanza
  // without one.
  static NWOS_GetAckBoardInfo board{};
  board.pMid = const_cast<WCHAR*>(u"m<1>");
  board.bRequire = 200;
  board.pFilterReplayMsgIDS = const_cast<WCHAR*>(u"a&b");
  static NWOS_GetAckBoardInfo plain{};
  plain.pMid = const_cast<WCHAR*>(u"m2");
  plain.bRequire = 1;
  // The returned lambda outlives this call, so it copies the xmlns pointer; a capture by reference
  // would dangle. The pointers come from string literals, which last as long as the program.
  const auto poll = [](const char* xmlns) {
    return [xmlns](const std::string& id) {
      return "<iq type='get' " + kMe + " id='" + id + "'><query xmlns='" + xmlns +
             "'><action type='poll'/></query></iq>";
    };
  };
  const std::vector<GoldenCase> cases = {
      {"password", [] { return NWOA_SetUserPswd(u"al<i>ce", u"p&'w"); },
       [](const std::string& id) {
         return "<iq type='set' id='" + id +
                "' to='es'><query xmlns='jabber:iq:register'><username>al&lt;i&gt;ce</username>"
                "<password>p&amp;&apos;w</password></query></iq>";
       }},
      {"empty password", [] { return NWOA_SetUserPswd(u"alice", u""); },
       [](const std::string& id) {
         return "<iq type='set' id='" + id +
                "' to='es'><query xmlns='jabber:iq:register'><username>alice</username><password></password>"
                "</query></iq>";
       }},
      {"tree version", [] { return NWOA_GetOrgMainVer(1); },
       [](const std::string& id) {
         // The number given to NWOA_GetOrgMainVer picks both the namespace and the action: 1 asks
         // eicms:dept for ver, 2 asks eicms:un:list for org-ver, 3 asks eicms:udef for group-ver.
         return "<iq type='get' " + kMe + " id='" + id + "'><query xmlns='eicms:dept'><action type='ver'/></query></iq>";
       }},
      {"contact-list version", [] { return NWOA_GetOrgMainVer(2); },
       [](const std::string& id) {
         return "<iq type='get' " + kMe + " id='" + id +
                "'><query xmlns='eicms:un:list'><action type='org-ver'/></query></iq>";
       }},
      {"group version", [] { return NWOA_GetOrgMainVer(3); },
       [](const std::string& id) {
         return "<iq type='get' " + kMe + " id='" + id +
                "'><query xmlns='eicms:udef'><action type='group-ver'/></query></iq>";
       }},
      {"tree", [] { return NWOA_GetAllOrgInfo(); }, poll("eicms:dept")},
      {"configuration", [] { return NWOA_GetAllCfgInfo(); }, poll("eicms:gconf")},
      {"permissions", [] { return NWOA_GetAllUserPerm(); }, poll("eicms:perm")},
      {"events", [] { return NWOA_PushNotifyMsg(); }, poll("eicms:event")},
      {"company, all parts", [] { return NWOA_GetCorpInfo(u"RsA"); },
       [](const std::string& id) {
         // The letters of the argument choose the parts, in either case: RsA brings resource,
         // space and addr. The edition comes on top, with no letter of its own, as the next row
         // shows.
         return "<iq type='get' " + kMe + " id='" + id +
                "'><query xmlns='eicms:corp_info'><action type='poll'><resource/><space/><addr/><edition/></action>"
                "</query></iq>";
       }},
      {"company, edition only", [] { return NWOA_GetCorpInfo(u"xyz"); },
       [](const std::string& id) {
         // None of x, y and z names a part, yet the edition is still asked for. Only the null text
         // of the row after this one leaves the action empty, which makes it the same stanza as a
         // plain poll.
         return "<iq type='get' " + kMe + " id='" + id +
                "'><query xmlns='eicms:corp_info'><action type='poll'><edition/></action></query></iq>";
       }},
      {"company, nothing asked", [] { return NWOA_GetCorpInfo(nullptr); }, poll("eicms:corp_info")},
      {"notice with filter", [] { return NWOA_GetAckBoardInfo(&board); },
       [](const std::string& id) {
         // The recved-ids element goes out because pFilterReplayMsgIDS is set; for the plain
         // record, where it is null, the whole element is missing rather than empty.
         return "<iq type='get' " + kMe + " id='" + id +
                "'><query xmlns='eicms:msg'><action type='poll_nc_details'/><mid>m&lt;1&gt;</mid><require>200</require>"
                "<recved-ids>a&amp;b</recved-ids></query></iq>";
       }},
      {"notice", [] { return NWOA_GetAckBoardInfo(&plain); },
       [](const std::string& id) {
         return "<iq type='get' " + kMe + " id='" + id +
                "'><query xmlns='eicms:msg'><action type='poll_nc_details'/><mid>m2</mid><require>1</require>"
                "</query></iq>";
       }},
      {"kick", [] { return NWOA_KickUser(u"pc"); },
       [](const std::string& id) {
         // The caller gives only the resource. The target is built from the logged-in user's own
         // address and that resource, so pc becomes alice@corp/pc.
         return "<iq type='set' " + kMe + " id='" + id +
                "'><query xmlns='eicms:stop_service'><action>force-logout</action><target>alice@corp/pc</target>"
                "</query></iq>";
       }},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken right before the call, which returns only a result code and not its id. Another
    // request in between would take this id and the row would look up the wrong stanza.
    const auto id = IdTakenByNextCall();
    // A refused call ends the whole test, as there is no stanza to look up; a wrong stanza on the
    // next line fails its row alone and the later rows still run.
    ASSERT_EQ(c.call(), NWOA_RESULT_OK);
    EXPECT_EQ(SentById(id), c.stanza(StanzaId(id)));
  }
}

// A bad argument is expected to give 1 in both columns, a sound call 0 and then 2. The argument
// check therefore comes before the connection check: a bad call gives 1 even where a sound one
// gives 2.
TEST_F(AccountOperationsTest, BadArgumentsAndNoConnection) {
  // A null mid and an empty one are separate cases, and both are refused. The lambdas take these
  // records by reference, so they must live until the table has run.
  NWOS_GetAckBoardInfo noMid{};
  NWOS_GetAckBoardInfo emptyMid{};
  emptyMid.pMid = const_cast<WCHAR*>(u"");
  NWOS_GetAckBoardInfo good{};
  good.pMid = const_cast<WCHAR*>(u"m");
  ExpectResults({
      {"password without name", [] { return NWOA_SetUserPswd(nullptr, u"x"); }, 1, 1},
      {"password with empty name", [] { return NWOA_SetUserPswd(u"", u"x"); }, 1, 1},
      {"null password", [] { return NWOA_SetUserPswd(u"a", nullptr); }, 1, 1},
      {"password", [] { return NWOA_SetUserPswd(u"a", u"b"); }, 0, 2},
      {"version without text", [] { return NWOA_GetClientVer(nullptr, nullptr, 0); }, 1, 1},
      {"version with empty text", [] { return NWOA_GetClientVer(u"", u"d", 0); }, 1, 1},
      {"version", [] { return NWOA_GetClientVer(u"1.0", u"d", 0); }, 0, 2},
      {"list version", [] { return NWOA_GetOrgMainVer(1); }, 0, 2},
      {"tree", [] { return NWOA_GetAllOrgInfo(); }, 0, 2},
      {"company", [] { return NWOA_GetCorpInfo(u""); }, 0, 2},
      {"configuration", [] { return NWOA_GetAllCfgInfo(); }, 0, 2},
      {"permissions", [] { return NWOA_GetAllUserPerm(); }, 0, 2},
      {"events", [] { return NWOA_PushNotifyMsg(); }, 0, 2},
      {"kick without resource", [] { return NWOA_KickUser(nullptr); }, 1, 1},
      {"kick with empty resource", [] { return NWOA_KickUser(u""); }, 1, 1},
      {"notice without record", [] { return NWOA_GetAckBoardInfo(nullptr); }, 1, 1},
      {"notice without mid", [&] { return NWOA_GetAckBoardInfo(&noMid); }, 1, 1},
      {"notice with empty mid", [&] { return NWOA_GetAckBoardInfo(&emptyMid); }, 1, 1},
      {"notice", [&] { return NWOA_GetAckBoardInfo(&good); }, 0, 2},
  });
}

// Checks the parsed stanza attribute by attribute, not its whole text, since the process id, the
// language, the system and the time zone differ from one machine or run to the next.
TEST_F(AccountOperationsTest, TheClientVersionCarriesTheEnvironmentAndTheDeviceId) {
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GetClientVer(u"5.2'1", u"dev<1>", 77), NWOA_RESULT_OK);
  auto sent = WaitSentRequest(id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->PayloadXmlns(), "eicms:version");
  EXPECT_EQ(sent->Attr("from"), "alice@corp/PC");
  const auto* version = sent->Child("query")->Child("version");
  ASSERT_NE(version, nullptr);
  const auto* client = version->Child("client");
  ASSERT_NE(client, nullptr);
  // The parser has undone the escaping, so the quote in 5.2'1 and the brackets in dev<1> must read
  // back just as they were passed.
  EXPECT_EQ(client->Attr("version"), "5.2'1");
  EXPECT_EQ(client->Attr("device_id"), "dev<1>");
  EXPECT_EQ(client->Attr("pid"), std::to_string(GetCurrentProcessId()));
  EXPECT_TRUE(client->HasAttr("lang"));
  EXPECT_TRUE(client->HasAttr("os"));
  EXPECT_TRUE(client->HasAttr("region"));
  EXPECT_TRUE(client->HasAttr("timezone"));
  EXPECT_EQ(version->Child("group")->Attr("ver"), "2.0");
  EXPECT_EQ(version->Child("multiend")->Attr("ver"), "1.0");
  EXPECT_EQ(version->Child("muc")->Attr("reliable"), "0");

  // Without a device id the platform's goes out.
  const auto secondId = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GetClientVer(u"5.2", nullptr, 0), NWOA_RESULT_OK);
  auto second = WaitSentRequest(secondId);
  ASSERT_TRUE(second.has_value());
  // The value depends on the machine, so only its length of 32 characters is checked.
  EXPECT_EQ(second->Child("query")->Child("version")->Child("client")->Attr("device_id").size(), 32u);
}

// The answers are set up before the first request, so none can go out unanswered. All four
// requests are sent before the first wait; each wait names its callback kind, so the order of the
// answers doesn't matter.
TEST_F(AccountOperationsTest, AnswersReachTheCallbackWithTheirRecords) {
  AnswerIq("get", "eicms:gconf",
           "<iq type='result' id='{id}'><query xmlns='eicms:gconf'><gconf><png enabled='1' interval='30'/>"
           "<fil encrypt='1'/></gconf></query></iq>");
  AnswerIq("get", "eicms:dept", "<iq type='result' id='{id}'><query xmlns='eicms:dept'><company id='c9' ver='v2'/></query></iq>");
  // A bare result without a query. The password callback is therefore checked by its code and by
  // the input it hands back, not by a result record.
  AnswerIq("set", "jabber:iq:register", "<iq type='result' id='{id}'/>");
  AnswerIq("get", "eicms:msg",
           "<iq type='result' id='{id}'><query xmlns='eicms:msg'><require-msg><mid>m1</mid><payload><subject>S</subject>"
           "</payload></require-msg></query></iq>");
  ASSERT_EQ(NWOA_GetAllCfgInfo(), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_GetOrgMainVer(1), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_SetUserPswd(u"alice", u"new"), NWOA_RESULT_OK);
  NWOS_GetAckBoardInfo board{};
  board.pMid = const_cast<WCHAR*>(u"m1");
  board.bRequire = 1;
  ASSERT_EQ(NWOA_GetAckBoardInfo(&board), NWOA_RESULT_OK);

  const auto cfg = WaitFor(CONF_ALLCONFIGURE);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->code, 0);
  ASSERT_NE(cfg->result.As<NWOS_CfgInfo>(), nullptr);
  EXPECT_EQ(cfg->result.As<NWOS_CfgInfo>()->nPngInterval, 30);
  // The answer's interval of 30 must reach the global configuration as well as the record handed
  // to the callback.
  EXPECT_EQ(NWO_GetGlobalCfgInfo().nPngInterval, 30);

  const auto version = WaitFor(VERSION_ORGMAIN);
  ASSERT_TRUE(version.has_value());
  // The input is the list kind passed to the call, which tells the application which version
  // request was answered.
  EXPECT_EQ(version->input.Int(), 1);
  ASSERT_NE(version->result.As<NWOS_OrgMainVer>(), nullptr);
  EXPECT_EQ(Utf8(version->result.As<NWOS_OrgMainVer>()->szId), "c9");

  const auto password = WaitFor(MODIFYPSWD);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(password->code, 0);
  ASSERT_NE(password->input.As<NWOS_ModifyPswdInfo>(), nullptr);
  EXPECT_EQ(Utf8(password->input.As<NWOS_ModifyPswdInfo>()->szPassword), "new");

  const auto notice = WaitFor(MSG_GET_ACK_BOARD);
  ASSERT_TRUE(notice.has_value());
  ASSERT_NE(notice->input.As<NWOS_GetAckBoardInfo>(), nullptr);
  EXPECT_EQ(Utf8(notice->input.As<NWOS_GetAckBoardInfo>()->pMid), "m1");
  ASSERT_NE(notice->result.As<NWOS_ExtMsg_ACKBoardInfo>(), nullptr);
  EXPECT_EQ(Utf8(notice->result.As<NWOS_ExtMsg_ACKBoardInfo>()->cRequire_Subject), "S");
  // Sets the keep-alive anew, because the answer's interval of 30 went into the global
  // configuration and would outlast this test's callback record.
  NWO_SetKeepAlive(1, 60);
}

TEST_F(AccountOperationsTest, ServerErrorsReachTheCallbackWithTheirCode) {
  AnswerIq("get", "eicms:perm",
           "<iq type='error' id='{id}'><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "</error></iq>");
  // An error answer with no error element inside, the counterpart of the one above. It still has
  // to reach the callback, with REQUEST_NO_ERROR_INFO as its code.
  AnswerIq("get", "eicms:event", "<iq type='error' id='{id}'/>");
  ASSERT_EQ(NWOA_GetAllUserPerm(), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_PushNotifyMsg(), NWOA_RESULT_OK);
  const auto perm = WaitFor(PERM_ALLPERM);
  ASSERT_TRUE(perm.has_value());
  EXPECT_NE(perm->code, 0);
  // Not tied to one number: the code must only differ from success and from the fallback for an
  // error without details, which shows that item-not-found was read.
  EXPECT_NE(perm->code, REQUEST_NO_ERROR_INFO);
  EXPECT_TRUE(perm->result.IsNull());
  const auto events = WaitFor(PUSH_NOTIFY_MSG);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->code, REQUEST_NO_ERROR_INFO);
}

TEST_F(AccountOperationsTest, AnUnknownListKindSendsNothingAndTimesOut) {
  // Switched on before the requests, so that their time-outs run on the test's clock and can be
  // reached without a real wait.
  UseVirtualClock();
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GetOrgMainVer(4), NWOA_RESULT_OK);
  // The next stanza carries the next id: nothing went out for the unknown kind.
  ASSERT_EQ(NWOA_GetOrgMainVer(1), NWOA_RESULT_OK);
  // Waiting for the later request's stanza gives the check below its weight: without it, the first
  // id could be absent merely because nothing had been sent yet.
  ASSERT_TRUE(WaitSent(Iq("get", "eicms:dept")).has_value());
  EXPECT_EQ(Session().Transcript().find("id='" + StanzaId(id) + "'"), std::string::npos);
  const auto first = AfterTimeOut(VERSION_ORGMAIN);
  ASSERT_TRUE(first.has_value());
  // The call was accepted with NWOA_RESULT_OK, so the application is owed a callback even though
  // no stanza left; the time-out provides it.
  EXPECT_EQ(first->code, REQUEST_TIMEOUT);
}

TEST_F(AccountOperationsTest, KickSendsTheEscapedTargetAndReportsTheAnswer) {
  AnswerIq("set", "eicms:stop_service", "<iq type='result' id='{id}'/>");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_KickUser(u"mob'<&>"), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:stop_service"),
            "<iq type='set' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                "'><query xmlns='eicms:stop_service'><action>force-logout</action>"
                "<target>alice@corp/mob&apos;&lt;&amp;&gt;</target></query></iq>");
  const auto seen = WaitFor(KICK_USER);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  // The application gets back the resource as it passed it, neither escaped nor extended to the
  // full target address.
  EXPECT_EQ(seen->input.Text(), "mob'<&>");
}

TEST_F(AccountOperationsTest, KickWithoutAnswerTimesOut) {
  IgnoreIq("set", "eicms:stop_service");
  UseVirtualClock();
  ASSERT_EQ(NWOA_KickUser(u"mobile"), NWOA_RESULT_OK);
  // Time moves only after the stanza has gone out, so that what runs out is the wait for an answer
  // and not the sending.
  ASSERT_TRUE(WaitSent(Iq("set", "eicms:stop_service")).has_value());
  const auto seen = AfterTimeOut(KICK_USER);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
}

}  // namespace
}  // namespace wirelane
