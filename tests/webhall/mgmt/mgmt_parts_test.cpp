// The request's URL building, the status mappings and the readers, on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtParse.h"
#include "mgmt/MgtRequest.h"
#include "MgtReadAnswer.h"
#include "basewell/basewell.h"

namespace {

using namespace webhall;
using mgmttest::ReadAnswer;

// Checks the pieces a request is built from and its answer is read with, each called directly:
// joining and encoding addresses, turning return codes into statuses, and filling records from
// XML. The reader tests share one course: make a record, let ReadAnswer run a parse function on a
// literal answer, compare the fields, free the record. Where a copy is made, the original is freed
// before the copy is read.
TEST(MgtUrl, SubPathsJoinTheBasePathWithOneSeparator) {
  struct Case {
    std::u16string base, sub, joined;
  } cases[] = {
      {u"/base/", u"/devizodedador", u"/base/devizodedador"},
      {u"/base", u"devizodedador", u"/base/devizodedador"},
      {u"/base/", u"devizodedador", u"/base/devizodedador"},
      {u"/x?", u"?a=b", u"/x?a=b"},
      {u"/x", u"", u"/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.joined, JoinMgtPath(c.base, c.sub));
}

// Encoding starts after the question mark. The space in "/a b" stays, while " 1,2" becomes
// "%201%2C2" and the slash in y's value becomes "%2F"; the = and & between the values are kept.
TEST(MgtUrl, OnlyTheQueryOfAFullUrlIsEncoded) {
  EXPECT_EQ(u"/a b/c?x=%201%2C2&y=%2F", UrlEncodeObject(u"/a b/c?x= 1,2&y=/"));
  EXPECT_EQ(u"/plain/path", UrlEncodeObject(u"/plain/path"));
}

// The type matters for some codes only: 404 is 9 for type 111 and 12 for type 65, and 405 is 14
// for type 118 but the fallback 100 for type 65. Codes are compared as whole texts, so "0 " with
// its space is 100, as are an empty and a null code.
TEST(MgtStatus, ReturnCodesMapByTypeAndErrorCodesByTheirOwnTable) {
  struct Case {
    const char16_t* code;
    int type;
    int status;
  } returns[] = {{u"0", 65, 0},    {u"100", 65, 2},   {u"200", 65, 3},   {u"300", 65, 6},    {u"404", 111, 9},
                 {u"404", 65, 12}, {u"405", 118, 14}, {u"405", 65, 100}, {u"406", 112, 15},  {u"406", 65, 10},
                 {u"410", 113, 19}, {u"510", 65, 11}, {u"1000", 65, 6},  {u"401", 65, 13},   {u"500", 65, 100},
                 {u"", 65, 100},   {nullptr, 65, 100}, {u"0 ", 65, 100}};
  for (const Case& c : returns)
    EXPECT_EQ(c.status, MapWebReturnCode(c.code, c.type)) << (c.code ? c.code[0] : 0) << " " << c.type;
  // In this table "0" is not a success: it gives 1. "01" is not read as the number 1 and falls to
  // 100.
  struct ErrorCase {
    const char16_t* code;
    int status;
  } errors[] = {{u"0", 1}, {u"1", 2}, {u"2", 2}, {u"3", 6}, {u"1000", 6}, {u"1001", 7}, {u"01", 100}, {u"", 100},
                {nullptr, 100}};
  for (const ErrorCase& c : errors) EXPECT_EQ(c.status, MapWebErrorInfoCode(c.code));
}

TEST(MgtReaders, RestoreNodeFilesTakeOneSlotPerChildWithFoldersMarked) {
  WEBPS_FS_RestoreNode_Res* record = WEBPS_FS_RestoreNode_Res_New(1);
  // The folder, the note and the file take three slots in their order. Unlike in the work-log
  // list, the unknown <note/> keeps its slot and is counted, with nothing marked in it.
  ReadAnswer("<node><return>0</return><node_data id=\"n\" host=\"h\" binding=\"1\">"
             "<share_dir name=\"d\" user_r=\"r\" stamp=\"9\"><folder name=\"f\" date=\"0\"/><note/>"
             "<file name=\"g\" size=\"12\"/></share_dir></node_data></node>",
             ParseFS_RESTORENODE, record);
  EXPECT_EQ(u"n", std::u16string(record->nodeId));
  ASSERT_EQ(1, record->dirCount);
  const WEBPS_FS_RestoreNode_Res_Item_Dir& dir = record->dirs[0];
  EXPECT_EQ(u"r", std::u16string(dir.userRights));
  EXPECT_EQ(9, dir.stamp);
  ASSERT_EQ(3, dir.fileCount);
  EXPECT_EQ(1, dir.files[0].folder);
  // The date of 0 has the time zone added to it like any other.
  EXPECT_EQ(PALA_GetTimeZone(), dir.files[0].date);
  EXPECT_EQ(0, dir.files[1].folder);
  EXPECT_EQ(0, dir.files[2].folder);
  EXPECT_EQ(12, dir.files[2].size);
  WEBPS_FS_RestoreNode_Res* copy = WEBPS_FS_RestoreNode_Res_Dup(record);
  WEBPS_FS_RestoreNode_Res_Free(record);
  ASSERT_EQ(3, copy->dirs[0].fileCount);
  EXPECT_EQ(u"r", std::u16string(copy->dirs[0].userRights));
  WEBPS_FS_RestoreNode_Res_Free(copy);
}

TEST(MgtReaders, FileTypesCompareExactlyAndLongTextsAreCutToTheirFields) {
  WEBPS_FS_Files_Res* record = WEBPS_FS_Files_Res_New(1);
  // Longer than the name field, which keeps 255 characters. The return code of 12 characters is
  // likewise cut, to its first 9.
  const std::string longName(400, 'n');
  ReadAnswer("<files><return>0123456789AB</return><total>3</total><items><item type=\"folder\">a</item>"
             "<item type=\"Folder\">" + longName + "</item></items></files>",
             ParseFS_GET_USERFILE, record);
  EXPECT_EQ(u"012345678", std::u16string(record->ret));
  EXPECT_EQ(3, record->total);
  // The count is that of the items read; the total of 3 is stored as the site states it.
  ASSERT_EQ(2, record->count);
  EXPECT_EQ(1, record->files[0].folder);
  EXPECT_EQ(0, record->files[1].folder);
  EXPECT_EQ(255u, std::u16string(record->files[1].name).size());
  WEBPS_FS_Files_Res_Free(record);
}

TEST(MgtReaders, ChannelContentsReadTypeWindowImagesAndNames) {
  WEBPS_Channel_Content* record = WEBPS_Channel_Content_New(1);
  // The channel type WEB and a missing type both leave nonWeb at 0, and another type sets it. The
  // image data is base64: "aGk=" under LIST is the 2 bytes "hi", "aGVsbG8=" under big is the 5
  // bytes "hello". The data without a type does not replace either of them.
  ReadAnswer("<winChannel2><return>0</return><image_url>http://i</image_url><channels>"
             "<channel type=\"WEB\" auth=\"3\" ver=\"2\"><id>c1</id><url>http://c</url>"
             "<win size=\"800,600\" webpage=\"Browser\"/><image type=\"ICO\"><data type=\"LIST\">aGk=</data>"
             "<data type=\"big\">aGVsbG8=</data><data>eA==</data></image>"
             "<name><item lang=\"en\">One</item><item lang=\"zh\">Yi</item></name></channel>"
             "<channel type=\"app\"><win size=\"800\"/></channel><channel/></channels></winChannel2>",
             ParseDynamicChannel_GetContent, record);
  EXPECT_EQ(u"http://i", std::u16string(record->imageUrl));
  ASSERT_EQ(3, record->count);
  const WEBPS_ChannelInfo& first = record->channels[0];
  EXPECT_EQ(0, first.nonWeb);
  EXPECT_EQ(3, first.auth);
  EXPECT_EQ(800, first.width);
  EXPECT_EQ(600, first.height);
  EXPECT_EQ(1, first.browser);
  EXPECT_EQ(1, first.ico);
  ASSERT_EQ(2, first.listImageLength);
  EXPECT_EQ(0, std::memcmp(first.listImage, "hi", 2));
  ASSERT_EQ(5, first.otherImageLength);
  ASSERT_EQ(2, first.nameCount);
  EXPECT_EQ(u"Yi", std::u16string(first.names[1].name));
  EXPECT_EQ(1, record->channels[1].nonWeb);
  EXPECT_EQ(0, record->channels[1].width);  // a size without a comma stores nothing
  EXPECT_EQ(0, record->channels[2].nonWeb);  // no type attribute
  WEBPS_Channel_Content* copy = WEBPS_Channel_Content_Dup(record);
  WEBPS_Channel_Content_Free(record);
  ASSERT_EQ(5, copy->channels[0].otherImageLength);
  EXPECT_EQ(0, std::memcmp(copy->channels[0].otherImage, "hello", 5));
  WEBPS_Channel_Content_Free(copy);
}

TEST(MgtReaders, VersionsAndOperationsReadTheirFewFields) {
  // A number above zero counts as enabled and is stored as 1, so "5" gives 1 and "-1" gives 0.
  struct Case {
    const char* enabled;
    int expected;
  } cases[] = {{"1", 1}, {"5", 1}, {"0", 0}, {"-1", 0}};
  for (const Case& c : cases) {
    WEBPS_Channel_Version* record = WEBPS_Channel_Version_New(1);
    ReadAnswer(std::string("<winOpenApp2><return>0</return><enabled>") + c.enabled +
                   "</enabled><apps><app id=\"a\" ver=\"1\" img_ver=\"2\"/><app id=\"b\"/></apps></winOpenApp2>",
               ParseDynamicChannel_GetVersionThird, record);
    EXPECT_EQ(c.expected, record->enabled) << c.enabled;
    ASSERT_EQ(2, record->count);
    EXPECT_EQ(u"2", std::u16string(record->versions[0].imgVer));
    WEBPS_Channel_Version_Free(record);
  }
  WEBPS_TDList_OperatRes* operation = WEBPS_TDList_OperatRes_New(1);
  ReadAnswer("<tdlist><return>0</return><action>EDITTDLIST</action><id>12345678901</id></tdlist>",
             ParseTDList_OperatRes, operation);
  EXPECT_EQ(2, operation->operation);
  // Above 4,294,967,295, so an id that passed through 32 bits on its way would come out changed.
  EXPECT_EQ(12345678901, operation->id);
  WEBPS_TDList_OperatRes_Free(operation);
}

}  // namespace
