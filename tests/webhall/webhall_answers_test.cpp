/*
 * Feeds hand-written answers to the receiver and checks the records it makes of them. Answered
 * carries an answer through: it makes an output, sets the request type, passes the text to
 * OnHttpReceive and keeps the return value, after which Record() gives the attached result as the
 * type the test names. The request type must be set before the call, since it decides how the
 * answer is read. Download bytes and business messages go past Answered to OnHttpDownloadReceive
 * and ParseJsonBusinessData, and those tests release their objects themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/AnswerParsers.h"
#include "BusinessData.h"
#include "webhall/webhall.h"

namespace {

using namespace webhall;

// An output of one request type that an answer text went through.
struct Answered {
  explicit Answered(int type, const std::string& body) : output(HTTPS_Output_New()) {
    output->requestType = type;
    // The length goes along with the pointer, so a zero byte inside the body reaches the receiver
    // too.
    handled = OnHttpReceive(body.data(), static_cast<int>(body.size()), output);
  }
  // Pointers taken through Record() belong to this output and must not be used once the Answered
  // is gone.
  ~Answered() { output->head.release(output); }
  template <class T>
  T* Record() const {
    // The cast is unchecked: T has to be the record that belongs to the request type. A missing
    // result comes back as null.
    return reinterpret_cast<T*>(output->result);
  }
  HTTPS_Output* output;
  int handled;
};

// Null becomes a visible marker, so a field that was never filled and an empty text compare as
// different.
std::u16string Text(const WCHAR* text) { return text ? std::u16string(text) : u"<null>"; }

TEST(WebhallAnswers, WebLoginAnswerFillsTheRecordAndTheStatus) {
  // The error code arrives as a JSON text and still becomes the number 1030. Although it is
  // nonzero, the rest of the answer is read into the record.
  Answered a(WEB_LOGIN,
             "{\"error_code\":\"1030\",\"error\":\"expired\",\"jid\":\"u@x\",\"account\":\"acct\",\"name\":\"N\","
             "\"mgt_time\":12345678901,\"token\":\"T\",\"token_duration\":3600,\"mgt_file_server\":\"f\","
             "\"mgt_preview_server\":\"p\",\"url_config_ver\":\"9\",\"mgtsite\":\"m\",\"pwd_init\":\"1\","
             "\"pwd_weak\":0,\"unknown\":{}}");
  ASSERT_EQ(0, a.handled);
  EXPECT_EQ(1030, a.output->status);
  EXPECT_STREQ("expired", a.output->errorText);
  auto* info = a.Record<HTTPS_WebLoginInfo>();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(u"u@x", Text(info->jid));
  EXPECT_EQ(u"acct", Text(info->account));
  // 12345678901 does not fit in 32 bits, so this fails if the time is narrowed on the way.
  EXPECT_EQ(12345678901LL, info->mgtTime);
  EXPECT_EQ(u"T", Text(info->token));
  EXPECT_EQ(3600, info->tokenDuration);
  EXPECT_EQ(u"m", Text(info->mgtSite));
  EXPECT_EQ(1, info->pwdInit);
  EXPECT_EQ(0, info->pwdWeak);
}

// Zero as a text, as a number or as false leaves the flag at 0, and so does a missing key. The
// text "yes" raises it, so the flag is not a plain conversion to a number.
TEST(WebhallAnswers, PasswordFlagsAreRaisedByAnyTextButZero) {
  const struct {
    const char* value;
    int flag;
  } cases[] = {{"\"0\"", 0}, {"\"1\"", 1}, {"true", 1}, {"\"yes\"", 1}, {"0", 0}, {"false", 0}};
  for (const auto& c : cases) {
    Answered a(WEB_LOGIN, std::string("{\"pwd_init\":") + c.value + "}");
    EXPECT_EQ(c.flag, a.Record<HTTPS_WebLoginInfo>()->pwdInit) << c.value;
  }
  Answered absent(WEB_LOGIN, "{}");
  EXPECT_EQ(0, absent.Record<HTTPS_WebLoginInfo>()->pwdInit);
  EXPECT_EQ(nullptr, absent.Record<HTTPS_WebLoginInfo>()->token);
}

TEST(WebhallAnswers, UrlConfigurationReadsItsFourArrays) {
  Answered a(URL_GETCONFIG,
             "{\"ver\":\"5\",\"default\":\"d\",\"dns\":[],\"module\":[{\"id\":\"m1\",\"url\":\"u1\"},{}],"
             "\"ip_services\":[{\"name\":\"n\",\"proto\":\"tcp\",\"host\":\"h\",\"port\":\"443\"}],"
             "\"http_service\":[{\"name\":\"disk\"}]}");
  ASSERT_EQ(0, a.handled);
  auto* config = a.Record<HTTPS_UrlConfig>();
  EXPECT_EQ(u"5", Text(config->ver));
  EXPECT_EQ(u"d", Text(config->defaultUrl));
  // An empty array leaves a null pointer and a count of 0, while the empty object in "module"
  // keeps its place as a record with null fields.
  EXPECT_EQ(nullptr, config->dns);
  EXPECT_EQ(0, config->dnsCount);
  ASSERT_EQ(2, config->moduleCount);
  EXPECT_EQ(u"m1", Text(config->modules[0]->id));
  EXPECT_EQ(nullptr, config->modules[1]->id);
  ASSERT_EQ(1, config->ipServiceCount);
  EXPECT_EQ(443u, config->ipServices[0]->port);
  ASSERT_EQ(1, config->httpServiceCount);
  EXPECT_EQ(nullptr, config->httpServices[0]->url);
}

TEST(WebhallAnswers, MailAnswersShiftTheServiceCodeAndSkipEmptyAccounts) {
  Answered a(HTTP_EMAIL_PERMISIONS,
             "{\"code\":\"7\",\"version\":\"v\",\"query_interval\":30,\"token\":\"t\",\"accounts\":["
             "{\"account\":\"a@m\",\"port\":\"993\",\"tls\":true,\"accountid\":\"1\"},{},"
             "{\"account\":\"b@m\",\"port\":70000}]}");
  ASSERT_EQ(0, a.handled);
  // A nonzero service code is reported with 200 added: 7 becomes 207 here and 3 becomes 203 in the
  // table below. A code of 0 or a missing one leaves the status at 0.
  EXPECT_EQ(207, a.output->status);
  auto* accounts = a.Record<HTTPS_EMail_Accounts>();
  EXPECT_EQ(30, accounts->queryInterval);
  // Three accounts are sent and the empty one is left out, so b@m moves from index 2 to index 1.
  ASSERT_EQ(2, accounts->accountCount);
  EXPECT_EQ(u"a@m", Text(accounts->accounts[0]->account));
  EXPECT_EQ(993, accounts->accounts[0]->port);
  EXPECT_EQ(1u, accounts->accounts[0]->tls);
  // The port keeps its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(70000 & 0xFFFF, accounts->accounts[1]->port);

  const struct {
    int type;
    const char* body;
    int status;
  } codes[] = {{HTTP_EMAIL_NEW, "{\"code\":3}", 203},
               {HTTP_EMAIL_SYNCSTATUS, "{\"code\":0}", 0},
               {HTTP_EMAIL_FREEPERMISSIONS, "{\"addr\":\"x\"}", 0}};
  for (const auto& c : codes) {
    Answered answered(c.type, c.body);
    EXPECT_EQ(0, answered.handled);
    EXPECT_EQ(c.status, answered.output->status) << c.body;
    EXPECT_NE(nullptr, answered.output->result);
  }
}

TEST(WebhallAnswers, ReceiverRefusesWhatIsNotJsonAndReadsUpToAZeroByte) {
  Answered notJson(URL_GETCONFIG, "<html>");
  // Text that does not parse returns 2 and sets the status to 4, unlike the unusable arguments
  // further down, which return 1.
  EXPECT_EQ(2, notJson.handled);
  EXPECT_EQ(4, notJson.output->status);

  // The explicit size keeps the string from ending at its own zero byte: 11 bytes of JSON, the
  // zero and 7 more bytes make 19.
  Answered cut(URL_GETCONFIG, std::string("{\"ver\":\"1\"}\0garbage", 19));
  EXPECT_EQ(0, cut.handled);
  EXPECT_EQ(u"1", Text(cut.Record<HTTPS_UrlConfig>()->ver));

  // A type without a parser accepts the answer and attaches nothing.
  Answered noParser(DISK_FILE_RECORD_DELETE, "{\"error_code\":9}");
  EXPECT_EQ(0, noParser.handled);
  EXPECT_EQ(0, noParser.output->status);
  EXPECT_EQ(nullptr, noParser.output->result);

  HTTPS_Output* output = HTTPS_Output_New();
  EXPECT_EQ(1, OnHttpReceive(nullptr, 3, output));
  EXPECT_EQ(1, OnHttpReceive("{}", 0, output));
  EXPECT_EQ(1, OnHttpReceive("{}", 2, nullptr));
  output->head.release(output);
}

TEST(WebhallAnswers, DownloadAnswersKeepTheirBytes) {
  HTTPS_Output* output = HTTPS_Output_New();
  output->requestType = HTTP_URL_DOWNLOAD;
  // A single zero byte is a complete download: the length decides, not a terminator.
  ASSERT_EQ(0, OnHttpDownloadReceive("\0", 1, output));
  auto* info = reinterpret_cast<SUrlDownloadOutputInfo*>(output->result);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1, info->length);
  EXPECT_EQ(0, info->data[0]);
  HTTPS_Output* other = HTTPS_Output_New();
  other->requestType = URL_GETCONFIG;
  EXPECT_EQ(1, OnHttpDownloadReceive("x", 1, other));
  EXPECT_EQ(1, OnHttpDownloadReceive("x", 0, output));
  other->head.release(other);
  output->head.release(output);
}

TEST(WebhallAnswers, AuthenticationDataIsReadFromItsOnlyKey) {
  Answered a(HTTP_GET_H5_KELDA_AUTH_INFO, "{\"authInfo\":\"WT\"}");
  EXPECT_EQ(u"WT", Text(a.Record<HTTPS_GetH5KeldaAuthInfo>()->authInfo));
  // A JSON null gives an empty text here, not a null pointer.
  Answered none(HTTP_GET_H5_KELDA_AUTH_INFO, "{\"authInfo\":null}");
  EXPECT_EQ(u"", Text(none.Record<HTTPS_GetH5KeldaAuthInfo>()->authInfo));
}

TEST(WebhallBusinessData, TheMessageJsonFillsTheRecordWithItsTargetsAndQuery) {
  NWOS_BusinessDataInfo* record = NWOS_BusinessDataInfo_New(1);
  ASSERT_EQ(0, ParseJsonBusinessData(
                   "{\"action\":\"open\",\"moduleName\":\"m\",\"moduleId\":\"12\",\"from\":\"f\",\"title\":\"t\","
                   "\"content\":\"c\",\"owner\":\"o\",\"roomId\":\"r\",\"mucSubject\":\"s\",\"unknown\":1,"
                   "\"to\":[{},{\"jid\":\"a@x\",\"name\":\"A\"}],"
                   "\"urlQueryParameter\":{\"relativeUrl\":\"/p\",\"localConfig\":{\"relativeUrlKey\":\"k\","
                   "\"queryParameter\":\"q=1\"}}}",
                   record));
  EXPECT_EQ(u"open", Text(record->action));
  EXPECT_EQ(u"m", Text(record->module_name));
  EXPECT_EQ(12, record->module_id);
  EXPECT_EQ(u"s", Text(record->muc_subject));
  ASSERT_NE(nullptr, record->target_persons);
  ASSERT_EQ(2u, record->target_persons->target_person_count);
  // The empty target is counted and leaves a null slot, so a reader must check each slot before
  // using it.
  EXPECT_EQ(nullptr, record->target_persons->target_person[0]);
  EXPECT_EQ(u"a@x", Text(record->target_persons->target_person[1]->jid));
  ASSERT_NE(nullptr, record->url_query_parameter);
  EXPECT_EQ(u"/p", Text(record->url_query_parameter->relative_url));
  ASSERT_NE(nullptr, record->url_query_parameter->local_config);
  EXPECT_EQ(u"q=1", Text(record->url_query_parameter->local_config->query_parameter));
  NWOS_BusinessDataInfo_Free(record);

  NWOS_BusinessDataInfo* broken = NWOS_BusinessDataInfo_New(1);
  EXPECT_EQ(-1, ParseJsonBusinessData("{not json", broken));
  // Checked before the null call below, so the 4 comes from the text that did not parse.
  EXPECT_EQ(4, broken->extra);
  EXPECT_EQ(-1, ParseJsonBusinessData(nullptr, broken));
  NWOS_BusinessDataInfo_Free(broken);
}

}  // namespace
