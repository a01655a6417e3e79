// The file-server protocol's texts and readers, the JSON reader, the error names and the
// statistics entries.
#include <gtest/gtest.h>

#include <string>

#include "filetrans/FTErrors.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/SimpleJSON.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

// Exercises file-transfer functions that turn text into values or values into text, with no peer
// or network involved. Most tests walk a table: each row's literal goes into one reader, and the
// literal is streamed into the failure message so a broken row names itself. The tests for misses
// also look in the journo log right after the call that should have written there. The remaining
// tests feed numbers or filled records to the range-size, URL, error and statistics functions and
// compare exact results, so a change of wording or key order shows up here.
TEST(SimpleJson, IntegersFromNumbersAndDigitTexts) {
  struct Case {
    const char* json;
    int64_t expected;
  } cases[] = {
      {R"({"code":12})", 12},        {R"({"code":"12"})", 12},      {R"({"code":"1a"})", -1},
      {R"({"code":""})", -1},        {R"({"code":true})", -1},      {R"({"other":1})", -1},
      {"not json", -1},              {R"({"code":6442450944})", 6442450944LL},
      {R"({"code":"6442450944"})", 6442450944LL},
  };
  for (const Case& c : cases) EXPECT_EQ(CSimpleJSON(c.json).GetInt64("code"), c.expected) << c.json;
  // 6442450944 is 0x180000000. Cutting it to 32 bits would leave 0x80000000, a negative number, so
  // GetInt has to clamp to the largest int32 instead.
  EXPECT_EQ(CSimpleJSON(R"({"code":6442450944})").GetInt("code"), INT32_MAX);
}

TEST(SimpleJson, MissesAreLogged) {
  EXPECT_EQ(CSimpleJSON(R"({"code":"1a"})").GetInt("code"), -1);
  EXPECT_TRUE(journo::Contains("The string of code is not ineger"));
  EXPECT_EQ(CSimpleJSON("nope").GetItem("code"), nullptr);
  EXPECT_TRUE(journo::Contains("The json is null"));
  // The value exists but is a number, so this is a type mismatch and not a missing key. The caller
  // gets null, and the log gives the wanted type (4, text) and the found one (3, number).
  EXPECT_EQ(CSimpleJSON(R"({"result":5})").GetString("result"), nullptr);
  EXPECT_TRUE(journo::Contains("The json type should be 4 but is 3"));
}

// A result of 1 means complete and 0 means carry on from the offset, which is -1 if the reply has
// none. With code 1 the error_code picks the result, for example 1011 gives 218, while code 5 is
// returned as it is and its error_code 7 is ignored.
TEST(FileServerReplies, CurlReading) {
  struct Case {
    const char* reply;
    int32_t result;
    int64_t offset;
  } cases[] = {
      {"", -1, 0},
      {R"({"code":0,"result":"complete"})", 1, 0},
      {R"({"code":0,"result":"incomplete","offset":1048576})", 0, 1048576},
      {R"({"code":"0","result":"incomplete","offset":5368709120})", 0, 5368709120LL},
      {R"({"code":0})", 0, -1},
      {R"({"code":1,"error_code":1010})", 232, 0},
      {R"({"code":1,"error_code":1011})", 218, 0},
      {R"({"code":1,"error_code":1012})", 224, 0},
      {R"({"code":1,"error_code":100})", 217, 0},
      {R"({"code":5,"error_code":7})", 5, 0},
      {R"({"code":"x"})", -1, 0},
  };
  for (const Case& c : cases) {
    int64_t offset = 0;
    EXPECT_EQ(FT_ParseCurlReply(c.reply, &offset), c.result) << c.reply;
    EXPECT_EQ(offset, c.offset) << c.reply;
  }
}

// This reader differs from the curl one on similar replies: an empty reply is 3, unparsable text
// is 4, and code 5 becomes 0x7fffffff. The server's own error_code comes back separately, and a
// reply without a code counts as 0.
TEST(FileServerReplies, NativeReading) {
  struct Case {
    const char* reply;
    int32_t result;
    int32_t serverError;
  } cases[] = {
      {"", 3, 0},
      {"{not json", 4, 0},
      {R"({"code":0,"result":"incomplete","offset":7})", 0, 0},
      {R"({"code":1,"error_code":1011})", 218, 1011},
      {R"({"code":5,"error_code":7})", 0x7fffffff, 7},
      {R"({"result":"complete"})", 0, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that an expected 0 proves the reader wrote the value, even for an empty
    // reply.
    int32_t serverError = -1;
    EXPECT_EQ(FT_ParseNativeReply(c.reply, nullptr, &serverError), c.result) << c.reply;
    EXPECT_EQ(serverError, c.serverError) << c.reply;
  }
}

TEST(FileServerRanges, NextSizes) {
  // 64 KiB in 100 ms: the curl rule takes the speed, the WinInet rule grows by it.
  EXPECT_EQ(FT_NextCurlRangeSize(65536, 100000), 655360);
  // The last argument is in milliseconds here but in microseconds for the curl rule. 65536 bytes
  // in 100 ms is 655360 bytes a second, which is added to the current size.
  EXPECT_EQ(FT_NextNativeRangeSize(65536, 65536, 100), 65536 + 655360);
  // 4 s: both fall back to 64 KiB.
  EXPECT_EQ(FT_NextCurlRangeSize(65536, 4000000), 65536);
  EXPECT_EQ(FT_NextNativeRangeSize(655360, 65536, 4000), 65536);
  // Between 2 and 3 s the WinInet size stays; a fast curl range is capped at 2 MiB.
  EXPECT_EQ(FT_NextNativeRangeSize(131072, 65536, 2500), 131072);
  EXPECT_EQ(FT_NextCurlRangeSize(2097152, 1), 2097152);
  // A duration of zero must not reach a division; it counts as very fast and gives the cap.
  EXPECT_EQ(FT_NextCurlRangeSize(65536, 0), 2097152);
  // The WinInet growth stays a positive size however often it grows.
  int32_t size = 65536;
  // 2000000000 bytes in 1 ms is a speed far beyond int32, and each result is fed back in, so both
  // the speed and the sum would overflow without a limit.
  for (int i = 0; i < 100; ++i) size = FT_NextNativeRangeSize(size, 2000000000, 1);
  EXPECT_GT(size, 0);
}

TEST(FileServerUrls, RequestsAndBase) {
  FileServerRequest r;
  r.base = FT_BaseAddress("fs.example:8443");
  r.serviceId = "svc";
  r.token = "tk";
  r.companyId = "corp";
  r.userId = "u1";
  r.hash = "abc";
  r.size = 5368709120LL;
  r.fileName = "a%20b.txt";
  EXPECT_EQ(r.base, "https://fs.example:8443");
  // An address that already has a scheme keeps it, and its trailing slash goes, so that the path
  // can be appended without doubling it.
  EXPECT_EQ(FT_BaseAddress("http://fs.example:81/"), "http://fs.example:81");
  // The file name is inserted as given, so the caller must have escaped it; escaping again would
  // turn %20 into %2520. The hash and size are set on the request but do not appear in a download.
  EXPECT_EQ(FT_DownloadUrl(r),
            "https://fs.example:8443/serv/svc?action=download&filename=a%20b.txt&token=tk&client=win&puse=win&cid=corp&uid=u1");
  EXPECT_EQ(FT_QueryUrl(r),
            "https://fs.example:8443/serv/svc?action=querytask&token=tk&client=win&puse=win&cid=corp&uid=u1&hash=abc&size=5368709120");
  EXPECT_EQ(FT_UploadUrl(r),
            "https://fs.example:8443/serv/svc?action=upload&token=tk&client=win&puse=win&cid=corp&uid=u1&hash=abc&size=5368709120");
  // Multipart puts two dashes before the declared boundary, so this head belongs to a boundary
  // declared as --B. The tail must use the same one, with two closing dashes.
  EXPECT_EQ(FT_FormHead("B", "n.bin", "application/octet-stream"),
            "----B\r\nContent-Disposition: form-data; name=\"httpfile\"; filename=\"n.bin\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\n");
  EXPECT_EQ(FT_FormTail("B"), "\r\n----B--\r\n");
}

TEST(FileTransferErrors, NamesAndRetries) {
  EXPECT_STREQ(BDFT_GetErrorCodeName(209), "FT_ERROR_CONNECTFAILED");
  EXPECT_STREQ(BDFT_GetErrorCodeName(0x7fffffff), "FT_ERROR_UNKNOWN");
  EXPECT_STREQ(BDFT_GetErrorCodeName(323), "MEDIA_ERROR_NOTALLOWED");
  // A code without a name gives this fallback text and not null. It can still be retried: 225 is
  // in the retryable list below.
  EXPECT_STREQ(BDFT_GetErrorCodeName(225), "Unknown error code");
  for (int32_t code : {0, 12, 200, 201, 206, 211, 212, 218, 224, 231, 300, 310, 323, 405, 510})
    EXPECT_FALSE(FT_IsRetryableError(code)) << code;
  // Together with the curl reader's mapping, server errors 1010 and 100 (232 and 217) lead to
  // another try, while 1011 and 1012 (218 and 224) are final.
  for (int32_t code : {2, 13, 209, 210, 217, 225, 232, 306, 0x7fffffff}) EXPECT_TRUE(FT_IsRetryableError(code)) << code;
}

TEST(FileTransferStatistics, JsonEntries) {
  // Fields left unset are omitted from the entry. The method is among them, so its default cannot
  // be 0, which the table below expects to print as Unknown.
  BDFTRunLogInfo bare;
  std::snprintf(bare.hint, sizeof bare.hint, "%s", "Start");
  EXPECT_EQ(BDFT_RunLogJson(bare, false), "{\"ft_hint\":\"Start\",\"ft_type\":\"file_ft\"}\n");

  BDFTRunLogInfo full;
  std::snprintf(full.hint, sizeof full.hint, "%s", "Fail");
  full.method = 1;
  full.methodName = "CURL";
  full.errorCode = 209;
  full.errorMessage = BDFT_GetErrorCodeName(209);
  // Optional numbers are passed by pointer, so these locals must live until the entry is built.
  // The size is written as quoted text with a decimal, the form type as a plain number.
  const double size = 1048576;
  full.fileSize = &size;
  const int32_t form = 2;
  full.formType = &form;
  EXPECT_EQ(BDFT_RunLogJson(full, true),
            "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\",\"ft_file_size\":\"1048576.0\","
            "\"ft_form_type\":2,\"ft_hint\":\"Fail\",\"ft_method\":\"CURL\",\"ft_type\":\"file_ftd\"}\n");

  struct Method {
    int32_t method;
    const char* name;
    const char* text;
  } methods[] = {{1, nullptr, "HTTP"}, {2, nullptr, "TCP"}, {3, nullptr, "UDP"}, {0, nullptr, "Unknown"}};
  for (const Method& m : methods) {
    BDFTRunLogInfo r;
    r.method = m.method;
    EXPECT_NE(BDFT_RunLogJson(r, false).find(std::string("\"ft_method\":\"") + m.text + "\""), std::string::npos);
  }
  EXPECT_EQ(BDFT_GetTransMethodBy(4), 1);
  EXPECT_EQ(BDFT_GetTransMethodBy(2), 2);
  EXPECT_EQ(BDFT_GetTransMethodBy(0), -1);
  EXPECT_EQ(BDFT_GetTransMethodBy(7), 0);
}

TEST(FileTransferStatistics, SpeedMeterNeverDividesByZero) {
  CFTSpeedMeter meter;
  meter.Start();
  // With lastTime 60 seconds ahead the elapsed time is negative, and the sample's 100 bytes must
  // not be counted.
  meter.lastTime = FT_NowMicros() + 60000000;  // a sample "in the future" changes nothing
  meter.AddBytes(100);
  EXPECT_EQ(meter.bytes, 0.0f);
  meter.lastTime = FT_NowMicros();
  // The two samples can fall within the same clock tick. Both must still count, giving 2000, and
  // the speed must stay positive.
  meter.AddBytes(1000);
  meter.AddBytes(1000);
  EXPECT_EQ(meter.bytes, 2000.0f);
  EXPECT_GT(meter.maxSpeed, 0.0f);
  meter.Finish(0, 2000);
  EXPECT_GT(meter.avgSpeed, 0.0f);
}

}  // namespace
}  // namespace wirelane
