// The answer of a group image or message-file download, fed through the real parser.
#include <gtest/gtest.h>

#include <string>

#include "stanza/RequestClasses.h"
#include "core/util/TextFit.h"
#include "records/NWOS.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {
namespace group_download_answer_test {
namespace {

// Takes the array by reference so that its size N is known. It therefore works for fixed-size
// fields only, not for pointers.
template <size_t N> std::string U8(const WCHAR (&field)[N]) { return qv::Utf16ToUtf8(WideFieldView(field)); }

// The record belongs to the request, so the returned pointer is good only as long as the request
// lives. Null means that the answer gave no record.
const NWOS_FR_StartByImageIdInfo* Read(CIqGroupFSDownloadFileByImageId& request, const std::string& text) {
  ParsedStanza answer(text);
  TestProc proc;
  request.IqResult(answer.node(), &proc);
  return request.result ? static_cast<const NWOS_FR_StartByImageIdInfo*>(request.result->GetValue()) : nullptr;
}

// Leaves query and iq open; each text built on it must close both.
constexpr const char* kHead = "<iq type='result' from='gs' to='alice@corp/PC' id='x'><query xmlns='eicms:ft'>";

// The action type is in capitals here and in small letters in the image test; the reader must cope
// with both.
TEST(GroupDownloadAnswer, MessageFileNamesItsStreamHost) {
  TestProc owner;
  CIqGroupFSDownloadFileByImageId request(&owner);
  const auto* info = Read(request, std::string(kHead) +
                                       "<action type='DOWNLOAD_MSG_FILE'/><sid>s1</sid><sender name='Bob'>bob@corp"
                                       "</sender><file size='99' hash='h1' imgid='i1'/>"
                                       "<streamhost id='sh' host='10.0.0.9' port='7777' ranged='1'/></query></iq>");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(request.errorCode, 0);
  // Mode 2 goes with a stream host, mode 4 in the next test with a host address and a token.
  EXPECT_EQ(info->stStartInfo.nMode, 2);
  EXPECT_EQ(U8(info->stStartInfo.szSid), "s1");
  EXPECT_EQ(info->stStartInfo.bRanged, 1);
  EXPECT_EQ(U8(info->stStartInfo.stStreamHost.szHost), "10.0.0.9");
  EXPECT_EQ(info->stStartInfo.stStreamHost.nPort, 7777);
  EXPECT_EQ(info->llSize, 99);
  EXPECT_EQ(U8(info->szImgId), "i1");
  EXPECT_EQ(U8(info->szSenderName), "Bob");
}

TEST(GroupDownloadAnswer, ImageFileNamesItsHostAndToken) {
  TestProc owner;
  CIqGroupFSDownloadFileByImageId request(&owner);
  const auto* info = Read(request, std::string(kHead) +
                                       "<action type='download_img_file'/><sid>s2</sid><fsid>fs2</fsid>"
                                       "<host>https://files.corp/x</host><token>t0k</token>"
                                       "<file size='5' hash='h2'/></query></iq>");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stStartInfo.nMode, 4);
  // Nothing in this answer mentions ranges, yet the flag must be set; for a message file it is
  // given by the ranged attribute of the stream host.
  EXPECT_EQ(info->stStartInfo.bRanged, 1);
  EXPECT_EQ(U8(info->stStartInfo.szFSid), "fs2");
  EXPECT_EQ(U8(info->stStartInfo.szHost), "https://files.corp/x");
  EXPECT_EQ(U8(info->stStartInfo.szToken), "t0k");
}

TEST(GroupDownloadAnswer, IncompleteAnswersGoToTheErrorReader) {
  // The first text lacks the stream host that a message file needs, the second has an unknown
  // action, the third has an empty query, and the fourth is a real error.
  const std::string cases[] = {
      std::string(kHead) + "<action type='download_msg_file'/><sid>s</sid><file size='1' hash='h'/></query></iq>",
      std::string(kHead) + "<action type='other'/><sid>s</sid><file size='1' hash='h'/></query></iq>",
      "<iq type='result' from='gs' id='x'><query xmlns='eicms:ft'/></iq>",
      "<iq type='error' from='gs' to='a' id='x'><error><not-allowed/></error></iq>",
  };
  for (const std::string& text : cases) {
    TestProc owner;
    CIqGroupFSDownloadFileByImageId request(&owner);
    EXPECT_EQ(Read(request, text), nullptr) << text;
    // An unusable answer of type result must still finish the request with a nonzero code, or it
    // would stay open as if nothing had arrived.
    EXPECT_TRUE(request.done) << text;
    EXPECT_NE(request.errorCode, 0) << text;
  }
}

}  // namespace
}  // namespace group_download_answer_test
}  // namespace wirelane
