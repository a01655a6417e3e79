/*
 * Tests the building blocks below the request queue without a server: URL joining and encoding,
 * JSON conversions, counted payload records, header signing and the web token's grant handling.
 * Most tests run a table of inputs through one function. The signing tests fix the clock so that
 * signatures can be computed again here, and the grant tests put their own grant objects in place
 * of the real starter. Session, clock and grant starter are shared by the process, so tests that
 * change them set them back at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/AnswerParsers.h"
#include "common/HttpRequest.h"
#include "WebToken.h"
#include "basewell/basewell.h"
#include "kelda/kelda.h"
#include "recordhub/recordhub.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

namespace webhall {
// Declared here so the tests can call these two functions directly; the declarations must stay in
// step with the definitions.
std::u16string GetKeldaSubPath(const WCHAR* url);
const char* WebhallSignSalt();
}  // namespace webhall

namespace {

using namespace webhall;

TEST(WebhallUrl, BaseAndSubUrlAreJoinedWithExactlyOneSeparator) {
  const struct {
    std::u16string base, sub, joined;
  } cases[] = {
      {u"https://h/a/", u"/x?q", u"https://h/a/x?q"}, {u"https://h/a", u"x", u"https://h/a/x"},
      {u"https://h/a?", u"?x", u"https://h/a?x"},     {u"https://h/a/", u"x", u"https://h/a/x"},
      {u"", u"/x", u"/x"},                           {u"https://h/a", u"", u"https://h/a"},
      {u"https://h/a", u"?q", u"https://h/a?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.joined, JoinUrl(c.base, c.sub)) << qv::Utf16ToUtf8(c.base + u" + " + c.sub);
}

// U+1F600 takes two UTF-16 units, which must be combined before encoding: the result is the four
// bytes F0 9F 98 80, not three bytes for each half. The row with the file name checks that the
// text after such a pair is still read from the right place.
TEST(WebhallUrl, EncodingEscapesReservedCharactersAndEachCharacterAsUtf8) {
  const struct {
    std::u16string text;
    std::string encoded;
  } cases[] = {
      {u"a b", "a%20b"},       {u"\u00e9", "%C3%A9"},     {u"\u4e2d", "%E4%B8%AD"}, {u"~-._'()*{|}", "~-._'()*{|}"},
      {u"%", "%25"},           {u"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},                 {u"\"<>\\^[]`+$,@:;!#", "%22%3C%3E%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%21%23"},
      {u"\U0001F600", "%F0%9F%98%80"}, {u"a\U0001F600.txt", "a%F0%9F%98%80.txt"},
  };
  for (const auto& c : cases) {
    char* encoded = URLEncode(c.text.c_str());
    ASSERT_NE(nullptr, encoded);
    EXPECT_EQ(c.encoded, encoded);
    // The caller owns the encoded text and gives it back through TrackedFree.
    TrackedFree(encoded);
  }
  EXPECT_EQ(nullptr, URLEncode(nullptr));
}

TEST(WebhallUrl, CommonQueryNamesCompanyAndUserOnlyWhenBothAreKnown) {
  IKeldaSession* session = nullptr;
  ASSERT_EQ(0, KELDA_GetSession(&session));
  WCHAR buffer[512];
  session->SetUID(u"u7");
  session->SetCID(u"c9");
  EXPECT_EQ(std::u16string(u"?cid=c9&uid=u7&client=win&puse=win"), FillCommonQuery(buffer));
  // Removing the company alone also drops the uid, although the session still has u7.
  session->SetCID(nullptr);
  EXPECT_EQ(std::u16string(u"?client=win&puse=win"), FillCommonQuery(buffer));
  // FillCommonQuery reads the session without being given it, so ids left here would show up in
  // later tests.
  session->Clear();
}

// Fractions are cut toward zero but keep six decimals as text, and strings are read up to the
// first character that is not a digit, so "12ab" gives 12. Objects, arrays and null give 0 and an
// empty text. 4294967295 fits only the 64-bit reading; as 32 bits it becomes -1, and the text
// follows the 32-bit value.
TEST(WebhallJson, ReadingsConvertEveryValueType) {
  const struct {
    const char* json;
    int32_t asInt;
    int64_t asInt64;
    std::string asText;
  } cases[] = {
      {"3.9", 3, 3, "3.900000"},       {"-3.9", -3, -3, "-3.900000"}, {"\"12ab\"", 12, 12, "12ab"},
      {"true", 1, 1, "1"},             {"false", 0, 0, "0"},         {"{\"a\":1}", 0, 0, ""},
      {"null", 0, 0, ""},              {"7", 7, 7, "7"},             {"[1]", 0, 0, ""},
      {"4294967295", -1, 4294967295LL, "-1"}, {"\"-5\"", -5, -5, "-5"},
  };
  for (const auto& c : cases) {
    Json::Value value;
    ASSERT_TRUE(ParseJsonText(c.json, &value)) << c.json;
    EXPECT_EQ(c.asInt, JsonValueToInt32(value)) << c.json;
    // The unsigned reading must have the same 32 bits as the signed one, so -1 is expected as
    // 4294967295.
    EXPECT_EQ(static_cast<uint32_t>(c.asInt), JsonValueToUInt32(value)) << c.json;
    EXPECT_EQ(c.asInt64, JsonValueToInt64(value)) << c.json;
    EXPECT_EQ(c.asText, JsonValueToString(value)) << c.json;
  }
  // These three bytes are the UTF-8 form of U+4E2D, so the wide copy must hold one character. The
  // copy belongs to the caller.
  Json::Value text("\xe4\xb8\xad");
  WCHAR* wide = JsonValueOSStringDup(text);
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(std::u16string(u"\u4e2d"), wide);
  TrackedFree(wide);
}

// A new record starts with one holder, and release returns how many are left. At 0 the record is
// gone and must not be touched again.
TEST(WebhallPayload, RecordsCountTheirHoldersAndFreeWhatTheyOwn) {
  PayloadStringW* empty = Alloc_StringW(nullptr);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(nullptr, empty->text);
  EXPECT_EQ(0, empty->release(empty));

  PayloadStringW* text = Alloc_StringW(u"abc");
  text->hold(text);
  // Two holders less one leaves 1, so the text can still be read on the next line.
  EXPECT_EQ(1, text->release(text));
  EXPECT_EQ(std::u16string(u"abc"), text->text);
  EXPECT_EQ(0, text->release(text));

  PayloadLongLong* pair = Alloc_LongLongBuffer(1, 2);
  EXPECT_EQ(1u, pair->low);
  EXPECT_EQ(2u, pair->high);
  pair->release(pair);

  // A request holds a payload once and refuses a record that cannot be held.
  auto* request = new CEMHttpRequest(URL_GETCONFIG, "URL_GETCONFIG", nullptr);
  PayloadInt* flag = Alloc_IntBuffer(1);
  // The request adds its own hold to the one the test has, which makes 2. Setting the same record
  // again must not add a third, or the record would never be freed.
  EXPECT_EQ(0, request->SetUserData(flag));
  EXPECT_EQ(0, request->SetUserData(flag));
  EXPECT_EQ(2, flag->refCount);
  // This record has no functions to hold or release it. It is refused with 1, yet the payload set
  // before is let go as well: the request then has none and the flag's count falls back to 1.
  HTTPS_RecordHead bare{1, nullptr, nullptr, nullptr};
  EXPECT_EQ(1, request->SetUserData(&bare));
  EXPECT_EQ(nullptr, request->GetUserData());
  EXPECT_EQ(1, flag->refCount);
  flag->release(flag);
  HTTPS_Output* output = HTTPS_Output_New();
  EXPECT_EQ(-1, request->StartRequest(output));  // no service object
  // A request that could not start has not taken over the output, so the test still releases it.
  output->head.release(output);
  request->Release();
}

TEST(WebhallSigning, KeldaSubPathIsTheServicePathWithoutQuery) {
  const struct {
    std::u16string url, path;
  } cases[] = {
      {u"https://h/kelda/v1/user?x=1", u"/v1/user"},
      {u"https://h/kelda/v1/user", u"/v1/user"},
      {u"https://h/api/list?x=1", u"/api/list"},
      {u"http://h/a/b", u"/a/b"},
      {u"file:///c/d?e", u"/d"},
      {u"ftp://h/a", u""},
      {u"https://h", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, GetKeldaSubPath(c.url.c_str())) << qv::Utf16ToUtf8(c.url);
  EXPECT_EQ(u"", GetKeldaSubPath(nullptr));
}

// Gives the digest text that expected signatures are built from. PALA_Sha1 allocates the digest,
// so it is copied before being freed.
std::string Sha1(const std::string& text) {
  char* digest = nullptr;
  EXPECT_EQ(0, PALA_Sha1(text.c_str(), &digest));
  std::string result = digest;
  PALA_FreeMemory(digest);
  return result;
}

// A deployment sets the signing salt in eimtest.ini; the salt is made once per process, so
// the check runs in a process of its own.
TEST(WebhallSigning, TheSaltOfEimtestIniSignsTheHeaders) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // exit statement, so no earlier test has made the salt there. A plain fork would inherit a salt
  // already made in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempFolder app;
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the salt is read.
  std::ofstream(app.path() / "eimtest.ini") << "[WEBSERVICE]\nwebhall_salt_string=wh-salt-of-the-deployment\n";
  // Expectations that fail in the child do not reach this process, so the checks are folded into
  // its exit code: 0 only if the headers were made, the signature matches and the salt is the one
  // from the ini. With an empty address and body the signed text is just salt, method and seconds.
  EXPECT_EXIT(
      {
        setenv("QV_APP_DIR", app.path().c_str(), 1);
        recordhub::SetFixedTime(1700000000000LL);
        WCHAR out[2048] = {};
        const bool made = HTTPS_CreateKeldaHeadersInfo(u"S1", u"", u"GET", u"", out, 2048) == 0;
        const std::string sign = Sha1("wh-salt-of-the-deployment" + std::string("GET") + "1700000000");
        const bool signedWithIt = std::u16string(out).find(u"x-sign: " + qv::Utf8ToUtf16(sign) + u";") !=
                                  std::u16string::npos;
        _exit(made && signedWithIt && std::string(WebhallSignSalt()) == "wh-salt-of-the-deployment" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The clock is fixed in milliseconds while the signature and x-ts use seconds, so 1700000000000
// appears as 1700000000.
TEST(WebhallSigning, HeaderTextIsSignedOverSaltMethodPathBodyDigestAndTime) {
  recordhub::SetFixedTime(1700000000000LL);
  IKeldaSession* session = nullptr;
  KELDA_GetSession(&session);
  session->SetUID(u"u1");
  session->SetCID(u"c1");
  char sysId[256] = {};
  PALA_GetSysID(sysId, sizeof sysId);
  WCHAR version[512] = {};
  PALA_GetAppVersion(version, 512);

  WCHAR out[2048];
  // Filling the buffer with a marker shows whether a refused call wrote to it: without a session
  // id the call returns -1 and the first character must still be the marker.
  std::fill(std::begin(out), std::end(out), u'#');
  EXPECT_EQ(-1, HTTPS_CreateKeldaHeadersInfo(nullptr, u"https://h/kelda/a", u"GET", nullptr, out, 2048));
  EXPECT_EQ(u'#', out[0]);

  const std::string withBody = Sha1(std::string(WebhallSignSalt()) + "POST" + "/a/b" + Sha1("x") + "1700000000");
  ASSERT_EQ(0, HTTPS_CreateKeldaHeadersInfo(u"S1", u"https://h/kelda/a/b?q=1", u"POST", u"x", out, 2048));
  EXPECT_EQ(u"x-did: " + qv::Utf8ToUtf16(sysId) + u";x-app-version: " + version +
                u";x-uid: u1;x-cid: c1;x-client: win;x-source: client;x-ts: 1700000000;x-sign: " +
                qv::Utf8ToUtf16(withBody) + u";x-sid: S1;",
            std::u16string(out));

  // An empty body adds nothing at all, not the digest of an empty text, and an empty address adds
  // no path.
  const std::string withoutBody = Sha1(std::string(WebhallSignSalt()) + "GET" + "1700000000");
  ASSERT_EQ(0, HTTPS_CreateKeldaHeadersInfo(u"S1", u"", u"GET", u"", out, 2048));
  EXPECT_NE(std::u16string::npos, std::u16string(out).find(u"x-sign: " + qv::Utf8ToUtf16(withoutBody) + u";"));

  // A buffer too small takes what fits, never more.
  WCHAR small[10];
  // The array has ten places but the call is told nine: eight characters and the terminator fit,
  // and the marker in the tenth shows that nothing was written past the given size.
  small[9] = u'#';
  ASSERT_EQ(0, HTTPS_CreateKeldaHeadersInfo(u"S1", u"", u"GET", u"", small, 9));
  EXPECT_EQ(8u, std::u16string(small).size());
  EXPECT_EQ(u'#', small[9]);
  session->Clear();
  recordhub::ClearFixedTime();
}

}  // namespace

namespace {

using webhall::CWebToken;

// A grant that never completes by itself; counts how many were started and are still held.
struct FakeGrant : CWebToken::Grant {
  static inline int started = 0;
  static inline int alive = 0;
  // Start keeps the callback here so that the test can complete the grant at a moment of its
  // choosing.
  static inline void (*completion)(int) = nullptr;
  FakeGrant() { ++alive; }
  ~FakeGrant() override { --alive; }
  // Answering true makes a second GrantOauthToken take the pending grant as still running and
  // start no other.
  bool CanRun() override { return true; }
  static CWebToken::Grant* Start(const std::u16string&, void (*done)(int)) {
    ++started;
    completion = done;
    return new FakeGrant;
  }
};

TEST(WebhallWebToken, OneGrantRunsAtATimeAndAtMostOneEvery300Seconds) {
  CWebToken::SetGrantStarter(FakeGrant::Start);
  CWebToken* token = CWebToken::GetInstance();
  // The token object is a single instance for the process, so it is put back to idle first; a
  // grant started shortly before would otherwise block this one.
  token->Clear();
  token->GrantOauthToken();
  EXPECT_EQ(CWebToken::kRunning, token->GrantState());
  token->GrantOauthToken();  // one is running
  EXPECT_EQ(1, FakeGrant::started);
  // Completion moves the state on and also releases the grant object, which the alive count shows.
  FakeGrant::completion(0);
  EXPECT_EQ(CWebToken::kSucceeded, token->GrantState());
  EXPECT_EQ(0, FakeGrant::alive);
  token->GrantOauthToken();  // within 300 seconds of the last one
  EXPECT_EQ(1, FakeGrant::started);
  EXPECT_EQ(CWebToken::kSucceeded, token->GrantState());

  // Logging off forgets the spacing and releases a pending grant.
  token->Clear();
  token->GrantOauthToken();
  EXPECT_EQ(2, FakeGrant::started);
  EXPECT_EQ(1, FakeGrant::alive);
  token->Clear();
  EXPECT_EQ(0, FakeGrant::alive);
  EXPECT_EQ(CWebToken::kIdle, token->GrantState());
  // Takes the fake out again so that later tests do not start it.
  CWebToken::SetGrantStarter(nullptr);
}

// A grant asked whether it still runs while its completion comes on another thread (as
// KeldaService's thread brings it): the grant lives until the question is answered.
struct SlowGrant : CWebToken::Grant {
  static inline void (*completion)(int) = nullptr;
  // Points to a promise on the test's stack. A promise can be set only once, so CanRun must be
  // asked just once in this test.
  static inline std::promise<void>* asked = nullptr;
  static inline std::shared_future<void> completed;
  bool CanRun() override {
    // Reports that the question has arrived, then blocks until the test lets it go on. The member
    // is read only after that wait, so a grant destroyed by the completion in between would be
    // read after its end.
    asked->set_value();
    completed.wait();
    return running;
  }
  static CWebToken::Grant* Start(const std::u16string&, void (*done)(int)) {
    completion = done;
    return new SlowGrant;
  }
  bool running = true;
};

// Forces one order of events: the login thread enters CanRun, the completion runs to its end on a
// second thread, and only then does CanRun return. The state must be kSucceeded afterwards, so the
// late answer "still running" must not overwrite it.
TEST(WebhallWebToken, AGrantCompletedWhileALoginAsksAboutItLivesUntilTheAnswer) {
  CWebToken::SetGrantStarter(SlowGrant::Start);
  CWebToken* token = CWebToken::GetInstance();
  token->Clear();
  token->GrantOauthToken();
  ASSERT_EQ(CWebToken::kRunning, token->GrantState());
  std::promise<void> asked;
  std::promise<void> completed;
  SlowGrant::asked = &asked;
  SlowGrant::completed = completed.get_future().share();
  // A second login asks whether the pending grant still runs; meanwhile the grant completes.
  std::thread login([token] { token->GrantOauthToken(); });
  // From here on the login thread is known to be inside CanRun.
  asked.get_future().wait();
  std::thread kelda([] { SlowGrant::completion(0); });
  // The completion has to finish while the question is still open. If the token object kept a lock
  // during CanRun that the completion also needs, this join would never return.
  kelda.join();
  completed.set_value();
  login.join();
  EXPECT_EQ(CWebToken::kSucceeded, token->GrantState());
  token->Clear();
  CWebToken::SetGrantStarter(nullptr);
}

}  // namespace
