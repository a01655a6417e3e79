// The HTTP client against a loopback server, the folder helpers, the settings file, the
// client's encrypted databases and the update check's body and answer.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/md5.h>

#include <filesystem>
#include <fstream>

#include "testkit/HttpServer.h"
#include "updater/common/Helpers.h"
#include "updater/core/ClientDb.h"
#include "updater/core/DownloadTask.h"
#include "updater/core/Folders.h"
#include "updater/core/Settings.h"
#include "updater/core/UpdateDescriptor.h"
#include "updater/core/W3Client.h"
#include "win32/file.h"
#include "win32/textconv.h"
#include "UpdaterFixture.h"

namespace fs = std::filesystem;
using rnv::testing::UpdaterFixture;

namespace rnv {
namespace {

TEST(W3ClientUrl, SplitsTheWayTheClientConnects) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"example.org/a/b.json", "http", "", "", "example.org", 80, "/a/b.json"},
      {"http://example.org:8080/x?y=1", "http", "", "", "example.org", 8080, "/x?y=1"},
      {"https://example.org", "https", "", "", "example.org", 443, "/"},
      {"ftp://u:p@files.example.org/pub", "ftp", "u", "p", "files.example.org", 21, "/pub"},
      {"http://me:secret@127.0.0.1:81/", "http", "me", "secret", "127.0.0.1", 81, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.objectPath, c.path);
  }
}

std::string ReadAll(CW3Client& client) {
  std::string body;
  std::vector<char> buffer(CW3Client::kReadBlock + 1);
  while (int n = client.Read(buffer.data())) body.append(buffer.data(), static_cast<size_t>(n));
  return body;
}

TEST(W3Client, GetWithRangeReadsTheAnswerAndItsLength) {
  testkit::HttpServer server;
  server.Route("GET", "/pkg.zip", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{206, {{"Content-Range", "bytes 3-9/10"}}, "3456789"};
  });
  CW3Client client;
  ASSERT_EQ(client.ConnectUrl(server.Url("/pkg.zip")), 1);
  ASSERT_EQ(client.Request("Range:bytes=3-\r\n", client.ObjectPath(), CW3Client::kGet), 1);
  EXPECT_EQ(client.StatusCode(), 206);
  EXPECT_EQ(client.ContentLength(), 7);
  EXPECT_EQ(ReadAll(client), "3456789");
  const auto request = server.Requests().at(0);
  EXPECT_EQ(request.Header("Range"), "bytes=3-");
  EXPECT_EQ(request.Header("Accept"), "*/*");
  EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible; )");
}

TEST(W3Client, PostsJsonBodyOrFormFields) {
  testkit::HttpServer server;
  server.Route("POST", "/check", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "{}"}; });
  CW3Client client;
  ASSERT_EQ(client.ConnectUrl(server.Url("/check")), 1);
  client.SetBody("{\"lang\":\"en\"}\n");
  ASSERT_EQ(client.Request("", "/check", CW3Client::kPost), 1);
  EXPECT_EQ(ReadAll(client), "{}");
  client.ClearBody();
  client.AddFormField("a", "1");
  client.AddFormField("b", "x y");
  ASSERT_EQ(client.Request("", "/check", CW3Client::kPost), 1);
  client.ClearBody();
  ASSERT_EQ(client.Request("", "/check", CW3Client::kPost), 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body, "{\"lang\":\"en\"}\n");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(requests[1].body, "a=1&b=x y");
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(requests[2].body, "");
}

TEST(W3Client, MultipartBodyIsByteExact) {
  testkit::TempFolder folder;
  const std::string file = folder.Write("log.txt", std::string("line\0two", 8));
  testkit::HttpServer server;
  server.Route("POST", "/up", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "ok"}; });
  CW3Client client;
  ASSERT_EQ(client.ConnectUrl(server.Url("/up")), 1);
  client.AddFormField("uid", "42");
  client.AddFormFile("file", file);
  ASSERT_EQ(client.Request("", "/up", CW3Client::kPostMultipart), 1);
  const auto request = server.Requests().at(0);
  EXPECT_EQ(request.Header("Content-Type"),
            "multipart/form-data; charset=utf-8; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY");
  const std::string expected = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; name=\"uid\""
                               "\r\n\r\n42\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; "
                               "name=\"file\"; filename=\"" +
                               file + "\"\r\n\r\n" + std::string("line\0two", 8) +
                               "\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";
  EXPECT_EQ(request.body, expected);
}

TEST(W3Client, FailuresAnswerZeroAndLeaveNoRequest) {
  CW3Client client;
  EXPECT_EQ(client.Request("", "/x", CW3Client::kGet), 0);  // no connection
  char buffer[CW3Client::kReadBlock + 1];
  EXPECT_EQ(client.Read(buffer), 0);
  uint16_t closedPort;
  {
    testkit::HttpServer gone;
    closedPort = gone.Port();
  }
  ASSERT_EQ(client.ConnectUrl("http://127.0.0.1:" + std::to_string(closedPort) + "/x"), 1);
  EXPECT_EQ(client.Request("", "/x", CW3Client::kGet), 0);
  EXPECT_EQ(client.RequestHandle(), nullptr);
}

TEST(UpdaterFolders, SizeTextRoundsHalfAway) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1 KB"}, {1023, "1 KB"}, {1024, "1 KB"}, {1535, "1 KB"}, {1536, "2 KB"}, {10 * 1024 * 1024, "10240 KB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST_F(UpdaterFixture, CleaningTheUpdateRootKeepsBinAndTheNewVersion) {
  const std::string rootFolder = UpdateRootFolder();
  for (const char* name : {"Bin", "v7.1.0.0", "V7.2.0.0", "v7.0.0.0", "Temp"}) fs::create_directories(fs::path(rootFolder) / name / "x");
  std::ofstream(fs::path(rootFolder) / "keep.txt") << "k";
  CleanUpdateFolder("7.2.0.0");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(rootFolder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Bin", "V7.2.0.0", "keep.txt"}));
  EXPECT_EQ(DownloadFolder(), temp);
  EXPECT_EQ(fs::path(PatchFolder("9")).parent_path().filename(), "v9");
}

// The update folders are made on demand, with their parents, and hidden, except the unpack
// folder Temp and the user's temporary folder; the version folder's plain path query makes
// nothing.
TEST_F(UpdaterFixture, TheUpdateFoldersAreMadeHidden) {
  auto attributes = [](const std::string& path) { return GetFileAttributesW(qv::Utf8ToUtf16(path).c_str()); };
  EXPECT_EQ(attributes(VersionFolder("8.1.0.2", true)), INVALID_FILE_ATTRIBUTES);
  struct Case {
    std::string folder;
    bool hidden;
  };
  const Case cases[] = {
      {PatchFolder("8.1.0.2"), true},  // made first, with the version folder and the root
      {VersionFolder("8.1.0.2", true), true},
      {UpdateRootFolder(), true},
      {BinFolder(), true},
      {VersionFolder("8.1.0.3"), true},
      {UpdateTempFolder(), false},
      {DownloadFolder(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(attributes(c.folder), FILE_ATTRIBUTE_DIRECTORY | (c.hidden ? FILE_ATTRIBUTE_HIDDEN : 0u));
  }
}

TEST_F(UpdaterFixture, AVersionNeverLeadsOutOfTheUpdateRoot) {
  const std::string rootFolder = UpdateRootFolder();
  for (const char* version : {"1/../../../../escaped", "..\\..\\escaped", "/abs/escaped", "../.."}) {
    const fs::path folder = fs::weakly_canonical(PatchFolder(version));
    EXPECT_EQ(folder.string().rfind(fs::weakly_canonical(rootFolder).string() + "/", 0), 0u) << version << " " << folder;
    EXPECT_EQ(fs::weakly_canonical(VersionFolder(version)).parent_path(), fs::weakly_canonical(rootFolder)) << version;
  }
  EXPECT_FALSE(fs::exists(root.path() / "escaped"));
  CleanUpdateFolder("1/../../../../escaped");  // keeps that version's folder
  EXPECT_TRUE(fs::exists(VersionFolder("1/../../../../escaped", true)));
}

TEST_F(UpdaterFixture, FindsAFileBySizeAndDigestInTheTree) {
  fs::create_directories(root.path() / "tree/a/b");
  Write("tree/a/one.bin", "");
  Write("tree/a/b/two.bin", "payload");
  Write("tree/same-size.bin", "PAYLOAD");
  const std::string tree = (root.path() / "tree").string();
  const std::string hash = FileMd5((root.path() / "tree/a/b/two.bin").string());
  EXPECT_EQ(FindFileBySizeAndDigest(tree, 7, hash), (root.path() / "tree/a/b/two.bin").string());
  EXPECT_EQ(FindFileBySizeAndDigest(tree, 8, hash), "");
  EXPECT_EQ(FindFileBySizeAndDigest(tree, 0, hash), "");
  EXPECT_EQ(FindFileBySizeAndDigest(tree, 7, ""), "");
  EXPECT_EQ(FindFileBySizeAndDigest("", 7, hash), "");
  EXPECT_EQ(FileCount(tree), 3);
  EXPECT_EQ(FileCount((root.path() / "tree/a/one.bin").string()), 1);
}

TEST_F(UpdaterFixture, DatabaseValuesRoundTripThroughTheEncryptedFile) {
  ASSERT_EQ(EnsureGeneralConfig(), 0);
  ASSERT_EQ(SetInstallMarker(true, "7.2.0.0"), 0);
  std::string value;
  ASSERT_EQ(ReadGeneralValue(18, value), 0);
  EXPECT_EQ(value, "1");
  ASSERT_EQ(ReadGeneralValue(24, value), 0);
  EXPECT_EQ(value, "7.2.0.0");
  ASSERT_EQ(SetInstallMarker(false, ""), 0);
  ReadGeneralValue(18, value);
  EXPECT_EQ(value, "0");
  ReadGeneralValue(24, value);
  EXPECT_EQ(value, "");
  ASSERT_EQ(WriteUpdateRecord("7.1.0.0", "7.2.0.0", "lan", "patch"), 0);
  ReadGeneralValue(28, value);
  EXPECT_EQ(value, "7.1.0.0,7.2.0.0,lan,patch");
  ASSERT_EQ(WriteUpdateRecord("7.1.0.0", "7.2.0.0", "", "cab"), 0);
  ReadGeneralValue(28, value);
  EXPECT_EQ(value, "");
  // A value with an apostrophe is stored as given, not cut into the SQL around it.
  ASSERT_EQ(SetInstallMarker(true, "7'2"), 0);
  ReadGeneralValue(24, value);
  EXPECT_EQ(value, "7'2");

  // The file is keyed: it is not a plain SQLite file.
  std::ifstream in(ConfigDbPath(), std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  EXPECT_NE(std::string(header, 15), "SQLite format 3");
}

TEST_F(UpdaterFixture, ClientTablesGiveUserAndConfigurationVersions) {
  std::string uid, cid, version;
  EXPECT_EQ(ReadLastUserId(uid), 0);  // no table yet: not an error
  EXPECT_EQ(uid, "");
  ASSERT_EQ(WithConfigDb([](CppSQLite3DB& db) {
              db.ExecDML("create table login_users(uid text, cid text, lasttime int)");
              db.ExecDML("insert into login_users values('u-old', 'c-old', 10)");
              db.ExecDML("insert into login_users values('u-new  ', 'c-new', 20)");
              db.ExecDML("create table file_config(filename text, ver text)");
              db.ExecDML("insert into file_config values('it''s.json', '12 ')");
            }),
            0);
  EXPECT_EQ(ReadLastUserId(uid), 0);
  EXPECT_EQ(uid, "u-new");
  EXPECT_EQ(ReadLastCompanyId(cid), 0);
  EXPECT_EQ(cid, "c-new");
  EXPECT_EQ(ReadConfigFileVersion("it's.json", version), 0);
  EXPECT_EQ(version, "12");
  EXPECT_EQ(ReadConfigFileVersion("", version), 1);

  ASSERT_EQ(WithAddressDb([](CppSQLite3DB& db) {
              db.ExecDML("create table url_info(id text, lang text, url text)");
              db.ExecDML("insert into url_info values('product-link', 'en', 'http://en.example/ ')");
            }),
            0);
  EXPECT_EQ(ProductLink("en"), "http://en.example/");
  EXPECT_EQ(ProductLink("chs"), "http://www.quorvel.com");
  EXPECT_EQ(DownloadPage("en"), "http://www.quorvel.com/portal/cn/valueadd/pcfunc_intromain.html");
}

TEST_F(UpdaterFixture, WithoutTheEngineEveryOperationFails) {
  fs::remove(fs::path(own) / "libTabrix.so");
  std::string value;
  EXPECT_EQ(EnsureGeneralConfig(), -1);
  EXPECT_EQ(ReadGeneralValue(2, value), -1);
  EXPECT_EQ(WriteUpdateRecord("a", "b", "c", "d"), -1);
  EXPECT_EQ(LoadSqliteDriver(qv::JoinPath(own, "Tabrix.dll")), 0);
}

TEST(CppSQLite3Exception, NamesTheEngineCodes) {
  const std::pair<int, const char*> cases[] = {{0, "SQLITE_OK[0]: m"},       {25, "SQLITE_RANGE[25]: m"},
                                               {26, "UNKNOWN_ERROR[26]: m"},  {100, "SQLITE_ROW[100]: m"},
                                               {101, "SQLITE_DONE[101]: m"}, {1000, "CPPSQLITE_ERROR[1000]: m"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(CppSQLite3Exception(code, "m").Text(), text);
}

TEST_F(UpdaterFixture, SettingsFallBackWhenTheIniIsSilent) {
  ASSERT_EQ(EnsureGeneralConfig(), 0);
  WithConfigDb([](CppSQLite3DB& db) {
    db.ExecDML("create table login_users(uid text, cid text, lasttime int)");
    db.ExecDML("insert into login_users values('db-uid', 'db-cid', 1)");
    db.ExecDML("create table file_config(filename text, ver text)");
    db.ExecDML("insert into file_config values('quorvel-win-client-config-configver-en.json', '5')");
    db.ExecDML("insert into file_config values('quorvel-win-client-config-productver-.json', '9')");
  });
  UpdateRequestValues values = ResolveUpdateValues("cmd.json", "7.0.0.1", "en");
  EXPECT_EQ(values.configFile, "cmd.json");
  EXPECT_EQ(values.url, kDefaultDescriptorUrl);
  EXPECT_NE(values.url.find("://conf.quorvel.invalid/"), std::string::npos) << "a reserved name";
  EXPECT_EQ(values.version, "7.0.0.1");
  EXPECT_EQ(values.uid, "db-uid");
  EXPECT_EQ(values.cid, "db-cid");
  EXPECT_EQ(values.clientConfigVer, "5");
  EXPECT_EQ(values.productConfigVer, "");
  EXPECT_EQ(values.lang, "en");
  EXPECT_TRUE(AutoUpdateOn());
  // With an empty language the file names carry no language at all.
  EXPECT_EQ(ResolveUpdateValues("", "", "").productConfigVer, "9");

  std::ofstream(SettingsPath()) << "[UPDATE]\nauto=00\nurl=http://h/u\nversion=1.2.3.4\nuid=ini-uid\ncid=c\n"
                                   "client_config_ver=1\nproduct_config_ver=2\nlang=cht\nconfig_file=ini.json\n"
                                   "[LOG]\nfilename=update.log\nlevel=5\n";
  values = ResolveUpdateValues("cmd.json", "7.0.0.1", "en");
  EXPECT_EQ(values.configFile, "ini.json");
  EXPECT_EQ(values.url, "http://h/u");
  EXPECT_EQ(values.version, "1.2.3.4");
  EXPECT_EQ(values.uid, "ini-uid");
  EXPECT_EQ(values.clientConfigVer, "1");
  EXPECT_EQ(values.productConfigVer, "2");
  EXPECT_EQ(values.lang, "cht");
  EXPECT_TRUE(AutoUpdateOn());
  EXPECT_EQ(ReadLogSettings().fileName, "update.log");
  EXPECT_EQ(ReadLogSettings().level, 5);
  std::ofstream(SettingsPath()) << "[UPDATE]\nauto=0\n";
  EXPECT_FALSE(AutoUpdateOn());
}

TEST(UpdateCheck, PercentEncodesEachUnit) {
  EXPECT_EQ(UrlEncodeUtf8(u"a b/\u00fc"), "a%20b%2F%C3%BC");
  EXPECT_EQ(UrlEncodeUtf8(u"\u4e2d"), "%E4%B8%AD");
  EXPECT_EQ(UrlEncodeUtf8(u"\"<>%\\^[]`+$,@:;/!#?=&"), "%22%3C%3E%25%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%2F%21%23%3F%3D%26");
  EXPECT_EQ(UrlEncodeUtf8(u"Az09-_.~*"), "Az09-_.~*");
}

// A character outside the BMP arrives as a surrogate pair: it must become its four UTF-8 bytes.
TEST(UpdateCheck, PercentEncodesSurrogatePairsAsOneCharacter) {
  EXPECT_EQ(UrlEncodeUtf8(u"\U0001F600"), "%F0%9F%98%80");
  EXPECT_EQ(UrlEncodeUtf8(u"a\U00010000b\U0010FFFF"), "a%F0%90%80%80b%F4%8F%BF%BF");
  DownloadTask task;
  task.uid = "u\xF0\x9F\x98\x80";
  EXPECT_EQ(UpdateRequestBody(task), "{\"uid\":\"u%F0%9F%98%80\"}\n");
}

TEST(UpdateCheck, BodyLeavesOutEmptyValues) {
  DownloadTask task;
  EXPECT_EQ(UpdateRequestBody(task), "null\n");
  task.version = "7.1.0.2";
  task.uid = "a b";
  task.lang = "chs";
  EXPECT_EQ(UpdateRequestBody(task), "{\"lang\":\"chs\",\"uid\":\"a%20b\",\"version\":\"7.1.0.2\"}\n");
}

class DescriptorTest : public ::testing::Test {
 protected:
  int Parse(const std::string& json) {
    const std::string path = folder.Write("answer.json", json);
    descriptor.Reset();
    return descriptor.Parse(path);
  }
  testkit::TempFolder folder;
  UpdateDescriptor descriptor;
};

TEST_F(DescriptorTest, ReadsAnUpdateAndDecides) {
  ASSERT_EQ(Parse(R"({"client_update": {"last": "0", "silence": 1, "must_upgrade": true, "version": "7.2.0.0",
      "release_time": "2026-01-01", /* comments are allowed */
      "file": {"type": "cab", "name": "setup.exe", "size": 1234, "hash": "abc", "download_url": "http://h/s"},
      "description": [{"format": "text", "content": "fixes"}, {"format": "html", "content": ""}]}})"),
            0);
  EXPECT_EQ(descriptor.GetUpdateDecision(), UpdateDescriptor::kFullPackage);
  EXPECT_EQ(descriptor.silent, 1);
  EXPECT_EQ(descriptor.mustUpgrade, "1");
  EXPECT_EQ(descriptor.version, "7.2.0.0");
  EXPECT_EQ(descriptor.size, "1234");
  EXPECT_EQ(descriptor.downloadUrl, "http://h/s");
  ASSERT_EQ(descriptor.description.size(), 2u);
  EXPECT_EQ(descriptor.description[0].content, "fixes");
  EXPECT_EQ(descriptor.description[1].format, "html");
}

TEST_F(DescriptorTest, DecisionTable) {
  struct Case {
    const char* json;
    int result;
    int decision;
  } cases[] = {
      {R"({"client_update": {"last": 1}})", 0, UpdateDescriptor::kLatest},
      {R"({"client_update": {"last": "1", "file": {"type": "patch"}}})", 0, UpdateDescriptor::kLatest},
      {R"({"client_update": {"last": "0", "file": {"type": "CAB"}}})", 0, UpdateDescriptor::kPatch},
      {R"({"client_update": {"last": "0", "file": {"type": "zip"}}})", 0, UpdateDescriptor::kPatch},
      {R"({"client_update": {"last": "0"}})", 0, UpdateDescriptor::kFullPackage},
      {R"({"client_update": {}})", -1, UpdateDescriptor::kLatest},
      {R"({"other": 1})", -1, UpdateDescriptor::kLatest},
      {R"({"client_update": )", -1, UpdateDescriptor::kLatest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Parse(c.json), c.result);
    EXPECT_EQ(descriptor.GetUpdateDecision(), c.decision);
  }
  descriptor.Reset();
  EXPECT_EQ(descriptor.Parse((folder.path() / "missing.json").string()), -1);
}

TEST_F(DescriptorTest, NumbersBeyond32BitsAreReadWhole) {
  ASSERT_EQ(Parse(R"({"client_update": {"last": -9999999999, "version": 18446744073709551615,
      "file": {"type": "cab", "size": 9999999999, "hash": 3000000000}}})"),
            0);
  EXPECT_EQ(descriptor.GetUpdateDecision(), UpdateDescriptor::kFullPackage);
  EXPECT_EQ(descriptor.version, "18446744073709551615");
  EXPECT_EQ(descriptor.size, "9999999999");
  EXPECT_EQ(descriptor.hash, "3000000000");
}

TEST_F(DescriptorTest, MissingDescriptionStillParses) {
  ASSERT_EQ(Parse(R"({"client_update": {"last": "0", "file": {"type": "patch", "hash": "h"}}})"), 0);
  EXPECT_TRUE(descriptor.description.empty());
  EXPECT_EQ(descriptor.hash, "h");
}

}  // namespace
}  // namespace rnv
