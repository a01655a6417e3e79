// The token grant and the password log-in against the OAuth service on loopback HTTPS:
// exact requests, answers read, the session update with its notice, and the failure table.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include "KeldaTestSupport.h"
#include "journo/journo.h"
#include "win32/windows.h"

namespace kelda_test {
namespace {

// What the callback saw, copied out so that a test can check it after the result is gone. The
// tests' delegates may append to the same `events`, which makes the order of notice and callback
// comparable.
struct GrantOutcome {
  bool done = false;
  // None of the codes a grant gives in these tests, nor the -1 of a fresh result, so a callback
  // that never ran cannot pass for an outcome.
  int errorCode = -100;
  std::string errorText;
  std::string refreshToken;
  std::string accessToken;
  int expiresIn = 0;
  std::thread::id thread;
  IAuthToken* parameter = nullptr;
  std::vector<std::string> events;
};

// Runs one grant to its callback.
void Grant(const std::u16string* refreshToken, bool subAccounts, GrantOutcome* outcome,
           IAuthTokenResult** kept = nullptr) {
  // The asserts here return from Grant alone, not from the test that called it; a caller that goes
  // on to use `kept` therefore checks it for null first.
  IAuthToken* parameter = nullptr;
  ASSERT_EQ(0, KELDA_NewAuthToken(&parameter));
  // A null argument leaves the token unset instead of setting it to an empty text; the request
  // body then carries "refreshToken":"".
  if (refreshToken) parameter->SetRefreshToken(refreshToken->c_str());
  parameter->SetGetSubAccounts(subAccounts ? 1 : 0);
  IKeldaRequest* request = nullptr;
  // The callback holds plain pointers to the outcome and to `kept`, so both must live until it has
  // run. It comes by way of this thread's message loop, which is why nothing happens before
  // PumpUntil below.
  EXPECT_EQ(0, KELDA_GrantOauthToken(
                   parameter,
                   [outcome, kept](IAuthTokenResult* result, IAuthToken* given) {
                     outcome->errorCode = result->GetErrorCode();
                     // Utf8 copies the text and turns null into "<null>", so the tests can tell a
                     // value that was never set from an empty one.
                     outcome->errorText = Utf8(result->GetErrorString());
                     outcome->refreshToken = Utf8(result->GetRefreshToken());
                     outcome->accessToken = Utf8(result->GetAccessToken());
                     outcome->expiresIn = result->GetExpiresIn();
                     outcome->thread = std::this_thread::get_id();
                     outcome->parameter = given;
                     outcome->events.push_back("callback");
                     if (kept) {
                       // The extra reference keeps the result usable after the callback returns;
                       // whoever passed `kept` has to release it.
                       result->AddRef();
                       *kept = result;
                     }
                     // Set last, when every other field is filled. A plain bool is enough because
                     // the callback runs on the thread that pumps.
                     outcome->done = true;
                   },
                   &request));
  ASSERT_NE(nullptr, request);
  EXPECT_TRUE(PumpUntil([&] { return outcome->done; }));
  // The callback must be handed the caller's own parameter object, not a copy. The pointer is
  // compared while this function still holds its reference.
  EXPECT_EQ(parameter, outcome->parameter);
  request->Release();
  parameter->Release();
}

using GrantTest = KeldaServiceFixture;

// The session is updated only when the granted refresh token equals the one it holds, so the token
// from a real log-in goes into both. The notice has to come before the callback, so that code run
// by the callback finds every delegate already told.
TEST_F(GrantTest, AGrantForTheSessionsTokenRenewsTheSessionAndTellsItsDelegatesFirst) {
  const std::string issued = IssuedRefreshToken();
  ASSERT_FALSE(issued.empty());
  IKeldaSession* session = Session();
  const std::u16string token = qv::Utf8ToUtf16(issued);
  session->SetRefreshToken(token.c_str());
  // OAuth tokens have no fixed length: a long one goes out whole.
  const std::string oldAccess = "old-access-" + std::string(700, 'a');
  // 11 + 700 = 711 characters, more than a 512 buffer would hold; the last header check compares
  // the whole value.
  session->SetAccessToken(qv::Utf8ToUtf16(oldAccess).c_str());
  session->SetUID(u"u-9");
  session->SetCID(u"c-1");
  session->SetImid(u"person-77");

  GrantOutcome outcome;
  std::vector<int> codes;
  // The lambda writes into `codes` and `outcome`, so both are declared before the delegate and
  // outlive it.
  RecordingDelegate delegate([&](int code) {
    codes.push_back(code);
    outcome.events.push_back("notify");
  });
  session->AddDelegate(&delegate);
  oauth_.Calls();
  Grant(&token, false, &outcome);
  // The delegate lives on the stack and its Release only counts, so it has to leave the session
  // before the test ends.
  session->RemoveDelegate(&delegate);

  EXPECT_EQ(0, outcome.errorCode);
  EXPECT_EQ("<null>", outcome.errorText);
  EXPECT_EQ(std::this_thread::get_id(), outcome.thread);
  // The service's own record of alice's tokens is the reference here; the result must carry those,
  // and the session must hold the same pair afterwards.
  EXPECT_EQ(oauth_.RefreshTokenOf("alice@corp"), outcome.refreshToken);
  EXPECT_EQ(oauth_.AccessTokenOf("alice@corp"), outcome.accessToken);
  EXPECT_EQ(7200, outcome.expiresIn);
  EXPECT_EQ((std::vector<int>{2}), codes);
  EXPECT_EQ((std::vector<std::string>{"notify", "callback"}), outcome.events);
  WCHAR buffer[512];
  EXPECT_EQ(outcome.refreshToken, Utf8(session->GetRefreshToken(buffer, 512)));
  EXPECT_EQ(outcome.accessToken, Utf8(session->GetAccessToken(buffer, 512)));

  // The exact request: signed headers in order, the session's values, the compact body.
  const auto calls = oauth_.Calls();
  // The first call is the password log-in of IssuedRefreshToken, the second the grant.
  ASSERT_EQ(2u, calls.size());
  const testkit::OAuthCall& call = calls[1];
  EXPECT_EQ("/auth/v1/oauth2/token", call.path);
  EXPECT_TRUE(call.signatureValid);
  // Compared byte for byte: keys in alphabetical order, empty fields written out instead of left
  // out, and a line feed at the end.
  EXPECT_EQ("{\"client\":\"win\",\"clientId\":\"quorvel_win\",\"clientSecret\":\"m3kdr7tyhb2nzcxe8vwjupg4ia6l1s5q\","
            "\"code\":\"\",\"getSubAccounts\":false,\"grantType\":\"GRANT_TYPE_REFRESH_TOKEN\",\"redirectUri\":\"\","
            "\"refreshToken\":\"" + issued + "\"}\n",
            call.body);
  char sysId[256] = {};
  PALA_GetSysID(sysId, 256);
  WCHAR version[256] = {};
  PALA_GetAppVersion(version, 256);
  // The x-uid, x-cid and x-aid values are those given to SetUID, SetCID and SetImid above; x-did
  // and x-app-version are asked from the library at run time, as they are not fixed by the test.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"x-source", "client"}, {"x-did", sysId}, {"x-app-version", Utf8(version)}, {"x-uid", "u-9"},
      {"x-cid", "c-1"},       {"x-aid", "person-77"}, {"x-locale", "zh_CN"},      {"x-client", "win"},
      {"Content-Type", "application/json;charset=utf-8"}};
  std::vector<std::pair<std::string, std::string>> sent;
  // Keeps the order of sending but drops headers outside the contract, such as those the HTTP
  // client adds by itself.
  for (const auto& [name, value] : call.headers)
    if (name.rfind("x-", 0) == 0 || name == "Content-Type") sent.push_back({name, value});
  // Nine fixed headers, then x-ts, x-sign and x-auth-token. It is an assert because the lines
  // below index up to 11.
  ASSERT_EQ(12u, sent.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], sent[i]) << i;
  // Only the names of these two are compared; whether the signature fits is the service's verdict,
  // checked above through signatureValid.
  EXPECT_EQ("x-ts", sent[9].first);
  EXPECT_EQ("x-sign", sent[10].first);
  EXPECT_EQ(std::make_pair(std::string("x-auth-token"), oldAccess), sent[11]);
}

TEST_F(GrantTest, AGrantForAnotherTokenFillsTheResultButLeavesTheSessionAlone) {
  const std::string issued = IssuedRefreshToken();
  IKeldaSession* session = Session();
  // Differs from the issued token that is granted below, so the answer belongs to the caller alone
  // and the session must neither change nor notify.
  session->SetRefreshToken(u"the-session-token");
  int notices = 0;
  RecordingDelegate delegate([&](int) { ++notices; });
  session->AddDelegate(&delegate);
  const std::u16string token = qv::Utf8ToUtf16(issued);
  GrantOutcome outcome;
  Grant(&token, true, &outcome);
  session->RemoveDelegate(&delegate);

  EXPECT_EQ(0, outcome.errorCode);
  EXPECT_FALSE(outcome.accessToken.empty());
  EXPECT_EQ(0, notices);
  // Back to the single reference it was born with: whatever the session took while the delegate
  // was registered has been given back.
  EXPECT_EQ(1, delegate.Refs());
  WCHAR buffer[512];
  EXPECT_EQ("the-session-token", Utf8(session->GetRefreshToken(buffer, 512)));
  // SetUp cleared the session, and an access token that is not there reads as empty through the
  // buffer, not as null.
  EXPECT_EQ("", Utf8(session->GetAccessToken(buffer, 512)));
  // Without an access token there is no x-auth-token; the flag asks for sub-accounts.
  const auto calls = oauth_.Calls();
  for (const auto& header : calls.back().headers) EXPECT_NE("x-auth-token", header.first);
  EXPECT_NE(std::string::npos, calls.back().body.find("\"getSubAccounts\":true"));
}

TEST_F(GrantTest, AnAnswerWithOnlyAnAccessTokenKeepsTheSessionsRefreshToken) {
  IKeldaSession* session = Session();
  session->SetRefreshToken(u"rt-1");
  int notices = 0;
  RecordingDelegate delegate([&](int) { ++notices; });
  session->AddDelegate(&delegate);
  // The scripted answer replaces the service's own for the next call to this path, so no log-in is
  // needed. Its empty refreshToken must count as absent: written over "rt-1", it would leave the
  // session unable to renew again.
  oauth_.ScriptNext("/auth/v1/oauth2/token", 200, R"({"accessToken":"at-new","refreshToken":""})");
  const std::u16string token = u"rt-1";
  GrantOutcome outcome;
  Grant(&token, false, &outcome);
  session->RemoveDelegate(&delegate);
  WCHAR buffer[512];
  EXPECT_EQ("rt-1", Utf8(session->GetRefreshToken(buffer, 512)));
  EXPECT_EQ("at-new", Utf8(session->GetAccessToken(buffer, 512)));
  EXPECT_EQ(1, notices);
}

// Tokens have no fixed length: a grant for the session's own long refresh token renews the
// session, and the new tokens go into it whole.
TEST_F(GrantTest, LongTokensRenewTheSessionWhole) {
  IKeldaSession* session = Session();
  // The lengths are 3 + 797 = 800 here, and 907 and 1207 for the new tokens. A cut anywhere would
  // break the comparison with the session's token, the request body or the stored values.
  const std::string sessionToken = "rt-" + std::string(797, 'r');
  session->SetRefreshToken(qv::Utf8ToUtf16(sessionToken).c_str());
  int notices = 0;
  RecordingDelegate delegate([&](int) { ++notices; });
  session->AddDelegate(&delegate);
  const std::string newRefresh = "rt-new-" + std::string(900, 'n');
  const std::string newAccess = "at-new-" + std::string(1200, 'a');
  oauth_.ScriptNext("/auth/v1/oauth2/token", 200,
                    "{\"accessToken\":\"" + newAccess + "\",\"refreshToken\":\"" + newRefresh + "\"}");
  const std::u16string token = qv::Utf8ToUtf16(sessionToken);
  GrantOutcome outcome;
  Grant(&token, false, &outcome);
  session->RemoveDelegate(&delegate);

  EXPECT_EQ(0, outcome.errorCode);
  EXPECT_EQ(1, notices);
  WCHAR buffer[4096];
  EXPECT_EQ(newRefresh, Utf8(session->GetRefreshToken(buffer, 4096)));
  EXPECT_EQ(newAccess, Utf8(session->GetAccessToken(buffer, 4096)));
  EXPECT_NE(std::string::npos, oauth_.Calls().back().body.find("\"refreshToken\":\"" + sessionToken + "\""));
}

// Neither the parameter nor the cleared session has a refresh token. Two missing tokens must not
// count as a match, or the answer's tokens would land in a session that nobody logged in.
TEST_F(GrantTest, WithoutASessionTokenNothingInTheSessionChanges) {
  int notices = 0;
  RecordingDelegate delegate([&](int) { ++notices; });
  Session()->AddDelegate(&delegate);
  oauth_.ScriptNext("/auth/v1/oauth2/token", 200, R"({"accessToken":"at-new","refreshToken":"rt-new"})");
  GrantOutcome outcome;
  Grant(nullptr, false, &outcome);
  Session()->RemoveDelegate(&delegate);
  EXPECT_EQ(0, notices);
  WCHAR buffer[512];
  EXPECT_EQ("", Utf8(Session()->GetAccessToken(buffer, 512)));
  EXPECT_EQ("{\"client\":\"win\",\"clientId\":\"quorvel_win\",\"clientSecret\":\"m3kdr7tyhb2nzcxe8vwjupg4ia6l1s5q\","
            "\"code\":\"\",\"getSubAccounts\":false,\"grantType\":\"GRANT_TYPE_REFRESH_TOKEN\",\"redirectUri\":\"\","
            "\"refreshToken\":\"\"}\n",
            oauth_.Calls().back().body);
}

// One scripted answer, with the code and text that the callback has to report for it.
struct FailureCase {
  const char* name;
  int status;
  const char* body;
  int code;
  const char* text;
};

// A code inside the error object is passed on, whether a number or text: "500301" arrives as
// 500301. An error status whose JSON object yields no code gives 2 with the protocol text. A body
// that is not JSON, or a success that is not an object, gives 2 with the parse text.
const FailureCase kFailures[] = {
    {"error code", 401, R"({"error":{"code":40101,"message":"bad"}})", 40101, "Service return error!"},
    {"code as text", 400, R"({"error":{"code":"500301"}})", 500301, "Service return error!"},
    {"empty error", 400, R"({"error":{}})", 2, "Service json protocol error!"},
    {"empty object", 500, "{}", 2, "Service json protocol error!"},
    {"error of another type", 400, R"({"error":"text"})", 2, "Service json protocol error!"},
    {"not json", 502, "<html>bad gateway</html>", 2, "Parse json error!"},
    {"list on success", 200, "[1,2]", 2, "Parse json error!"},
    {"empty success", 200, "", 2, "Parse json error!"},
};

TEST_F(GrantTest, FailuresReachTheCallbackWithTheirCodesAndLeaveTheSessionAlone) {
  IKeldaSession* session = Session();
  session->SetRefreshToken(u"rt-1");
  session->SetAccessToken(u"at-1");
  int notices = 0;
  RecordingDelegate delegate([&](int) { ++notices; });
  session->AddDelegate(&delegate);
  for (const FailureCase& failure : kFailures) {
    SCOPED_TRACE(failure.name);
    oauth_.ScriptNext("/auth/v1/oauth2/token", failure.status, failure.body);
    // Equal to the session's token on purpose: a success would update the session and notify, so
    // the unchanged "at-1" and zero notices show that the failure prevented it.
    const std::u16string token = u"rt-1";
    GrantOutcome outcome;
    Grant(&token, false, &outcome);
    EXPECT_EQ(failure.code, outcome.errorCode);
    EXPECT_EQ(failure.text, outcome.errorText);
    EXPECT_EQ("<null>", outcome.accessToken);
  }
  session->RemoveDelegate(&delegate);
  EXPECT_EQ(0, notices);
  WCHAR buffer[512];
  EXPECT_EQ("at-1", Utf8(session->GetAccessToken(buffer, 512)));
}

TEST_F(GrantTest, NoAnswerIsANetworkError) {
  server_.reset();  // the gateway's port is closed now
  const std::u16string token = u"rt-1";
  GrantOutcome outcome;
  Grant(&token, false, &outcome);
  // Code 2 is shared with the parse and protocol failures; only the text tells them apart.
  EXPECT_EQ(2, outcome.errorCode);
  EXPECT_EQ("Network error!", outcome.errorText);
}

TEST_F(GrantTest, WithoutAGatewayAddressTheSubUrlAloneGoesNowhere) {
  // Drops the gateway address that SetUp registered. The server itself keeps running, so the empty
  // call list shows that the request did not reach it.
  urlatlas::Reset();
  const std::u16string token = u"rt-1";
  GrantOutcome outcome;
  Grant(&token, false, &outcome);
  EXPECT_EQ(2, outcome.errorCode);
  EXPECT_EQ("Network error!", outcome.errorText);
  EXPECT_TRUE(oauth_.Calls().empty());
}

TEST_F(GrantTest, TheGatewaysCertificateIsVerified) {
  // SetUp installs the policy anew for each test of the fixture, so this one does not carry over.
  qv::tls::SetPolicy({"", false});  // the test authority is not trusted now
  const std::u16string token = u"rt-1";
  GrantOutcome outcome;
  Grant(&token, false, &outcome);
  EXPECT_EQ(2, outcome.errorCode);
  EXPECT_EQ("Network error!", outcome.errorText);
  // The handshake fails before any request is sent, so neither tokens nor headers reach a server
  // whose certificate does not verify.
  EXPECT_TRUE(oauth_.Calls().empty());
}

TEST_F(GrantTest, TheAccountPartIsReadWithItsSubAccounts) {
  // Four entries, of which two become accounts: the text and the empty object are dropped. The
  // others try lenient reading: the numeric id 42 becomes "42", lastLogin "5" becomes 5, state
  // true becomes 1, and an account without corpInfo stays, with a null CID.
  oauth_.ScriptNext("/auth/v1/oauth2/token", 200, R"({"getSubAccountsResponse":{"subAccounts":[
      {"jid":"a@x","loginName":"a","lastLogin":1700000000123,"state":2,
       "corpInfo":{"id":42,"code":"X","name":"X Corp","shortName":"XC"}},
      {"jid":"b@y","loginName":"b","lastLogin":"5","state":true},
      "text", {}],
      "personAccount":{"newUid":"p-1"}}})");
  // Emptied first, so that the messages looked for below can only come from this grant.
  journo::ClearRecent();
  IAuthTokenResult* result = nullptr;
  const std::u16string token = u"rt-1";
  GrantOutcome outcome;
  Grant(&token, true, &outcome, &result);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ("p-1", Utf8(result->GetImid()));
  ASSERT_EQ(2, result->GetCorpAccountCount());
  ICorpAccount* first = result->GetCorpAccount(0);
  EXPECT_EQ("a@x", Utf8(first->GetJID()));
  EXPECT_EQ("a", Utf8(first->GetLoginName()));
  EXPECT_EQ(1700000000123, first->GetLastLogin());
  EXPECT_EQ(2, first->GetState());
  EXPECT_EQ("42", Utf8(first->GetCID()));
  EXPECT_EQ("X", Utf8(first->GetCorpCode()));
  EXPECT_EQ("X Corp", Utf8(first->GetCorpName()));
  EXPECT_EQ("XC", Utf8(first->GetCorpShortName()));
  ICorpAccount* second = result->GetCorpAccount(1);
  EXPECT_EQ("b@y", Utf8(second->GetJID()));
  EXPECT_EQ(5, second->GetLastLogin());
  EXPECT_EQ(1, second->GetState());
  EXPECT_EQ("<null>", Utf8(second->GetCID()));
  // An index just past the end gives null.
  EXPECT_EQ(nullptr, result->GetCorpAccount(2));
  // The result's account list is a view of its account object: both ways lead to the same pointer,
  // not to equal copies.
  EXPECT_EQ(result->GetAccount()->GetCorpAccount(1), second);
  EXPECT_TRUE(journo::Contains("corpInfo is not json object", "client_debug"));
  EXPECT_TRUE(journo::Contains("account is not json object", "client_debug"));
  // The result outlives the request because the callback kept it.
  result->Release();
}

// An empty list gets the log message of a missing one, yet it must not stop the reading of
// personAccount, which follows it in the answer.
TEST_F(GrantTest, AnEmptySubAccountListIsLoggedAndThePersonalAccountStillRead) {
  oauth_.ScriptNext("/auth/v1/oauth2/token", 200,
                    R"({"getSubAccountsResponse":{"subAccounts":[],"personAccount":{"newUid":"p-2"}}})");
  journo::ClearRecent();
  IAuthTokenResult* result = nullptr;
  const std::u16string token = u"rt-1";
  GrantOutcome outcome;
  Grant(&token, true, &outcome, &result);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(0, result->GetCorpAccountCount());
  EXPECT_EQ("p-2", Utf8(result->GetImid()));
  EXPECT_TRUE(journo::Contains("subAccountsResponse is not json object", "client_debug"));
  result->Release();
}

// Needs no server, hence no fixture: the makers only build objects. They return 1 for a null out
// pointer and 0 on success.
TEST(KeldaObjects, MakersRefuseANullOutPointerAndHandOutFreshObjects) {
  EXPECT_EQ(1, KELDA_NewAuthToken(nullptr));
  EXPECT_EQ(1, KELDA_NewAuthTokenResult(nullptr));
  EXPECT_EQ(1, KELDA_NewCorpAccount(nullptr));
  EXPECT_EQ(1, KELDA_NewVerifyAccount(nullptr));
  EXPECT_EQ(1, KELDA_NewVerifyAccountResult(nullptr));
  EXPECT_EQ(1, KELDA_NewCreateLoginQR(nullptr));
  EXPECT_EQ(1, KELDA_NewCreateLoginQRResult(nullptr));
  EXPECT_EQ(1, KELDA_NewPollingLoginQR(nullptr));
  EXPECT_EQ(1, KELDA_NewPollingLoginQRResult(nullptr));

  IAuthToken* token = nullptr;
  ASSERT_EQ(0, KELDA_NewAuthToken(&token));
  EXPECT_EQ(0, token->GetUserData());
  EXPECT_EQ(1, token->IsValid());
  token->SetUserData(7);
  // Invalidating only clears the valid flag; the user data set before stays readable.
  token->Invalidate();
  EXPECT_EQ(7, token->GetUserData());
  EXPECT_EQ(0, token->IsValid());
  EXPECT_EQ(nullptr, token->GetRefreshToken());
  token->SetRefreshToken(u"x");
  const WCHAR* stored = token->GetRefreshToken();
  // A setter that freed its old text before copying the new one would read freed memory here,
  // since both are the same buffer.
  token->SetRefreshToken(stored);  // the very pointer stored: kept
  EXPECT_EQ(stored, token->GetRefreshToken());
  token->SetRefreshToken(nullptr);
  EXPECT_EQ(nullptr, token->GetRefreshToken());
  // A new object starts with one reference, so AddRef gives 2 and the second Release gives 0; the
  // pointer must not be used after that.
  EXPECT_EQ(2, token->AddRef());
  EXPECT_EQ(1, token->Release());
  EXPECT_EQ(0, token->Release());

  IAuthTokenResult* result = nullptr;
  ASSERT_EQ(0, KELDA_NewAuthTokenResult(&result));
  // -1 marks a result no answer has filled yet, distinct from the 0 of success.
  EXPECT_EQ(-1, result->GetErrorCode());
  EXPECT_EQ(nullptr, result->GetErrorString());
  EXPECT_EQ("e", Utf8(result->SetErrorString(u"e")));
  EXPECT_NE(nullptr, result->GetAccount());
  EXPECT_EQ(0, result->GetCorpAccountCount());
  // The result keeps no imid of its own beside the account's: what is set on one is read through
  // the other.
  result->SetImid(u"p");
  EXPECT_EQ("p", Utf8(result->GetAccount()->GetImid()));
  result->Release();

  ICreateLoginQRResult* qr = nullptr;
  ASSERT_EQ(0, KELDA_NewCreateLoginQRResult(&qr));
  EXPECT_EQ(0, qr->GetTimeline());
  EXPECT_EQ(nullptr, qr->GetKey());
  qr->Release();
}

}  // namespace
}  // namespace kelda_test

namespace kelda_test {
namespace {

TEST(KeldaExports, CallersFindEveryExportByName) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this checks the
  // copy the tests run against. The handle still counts as a reference, which dlclose returns.
  void* library = dlopen("libKeldaService.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, library);
  for (const char* name :
       {"KELDA_GetSession", "KELDA_NewAuthToken", "KELDA_NewAuthTokenResult", "KELDA_NewCorpAccount",
        "KELDA_GrantOauthToken", "KELDA_NewVerifyAccount", "KELDA_NewVerifyAccountResult", "KELDA_VerifyAccount",
        "KELDA_NewCreateLoginQR", "KELDA_NewCreateLoginQRResult", "KELDA_CreateLoginQR", "KELDA_NewPollingLoginQR",
        "KELDA_NewPollingLoginQRResult", "KELDA_PollingLoginQR", "KELDA_StopAllRequest"})
    EXPECT_NE(nullptr, dlsym(library, name)) << name;
  // The mangled name of kelda::CKeldaRequest::Run(): internal C++ symbols must stay out of the
  // library's dynamic symbol table, while the names above must be there unmangled.
  EXPECT_EQ(nullptr, dlsym(library, "_ZN5kelda13CKeldaRequest3RunEv"));
  dlclose(library);
}

// A window's messages are dispatched only by the thread that created it. The window must therefore
// belong to the thread that loaded the library, which is the one that PumpUntil runs on.
TEST(KeldaWindow, TheLoadingThreadOwnsTheRequestWindow) {
  HWND window = FindWindowW(u"QuorvelKeldaServiceWndClass", nullptr);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(window, nullptr));
}

}  // namespace
}  // namespace kelda_test
