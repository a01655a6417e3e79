// The document requests end to end, and the address and hand-over answers that the disk's
// preview address and hand-over share with them.
#include <functional>

#include "DiskFixture.h"

namespace webhalltest {
namespace {

// Takes the export as a pointer so that the list and the search run on identical input, and one
// expected body can serve both.
LONG DocList(LONG (*call)(const HTTPS_GetDocList*)) {
  HTTPS_GetDocList* list = HTTPS_GetDocList_New();
  // Too large for 32 bits: cut to that width it would arrive as 705032704. The expected body has
  // 5000000000.0, so the count is written as a floating-point number.
  list->startCount = 5000000000;
  list->pageMax = 20;
  list->key = W(u"k");
  // Neither 0 nor 1, to show that a non-zero flag is sent as true and not as the number 3.
  list->isAll = 3;
  list->module = W(u"m");
  const LONG id = call(list);
  ReleaseBorrowed(list);
  return id;
}

LONG Attribute(LONG (*call)(const HTTPS_GetDocAttribute*)) {
  HTTPS_GetDocAttribute* query = HTTPS_GetDocAttribute_New();
  query->id = W(u"d3");
  const LONG id = call(query);
  ReleaseBorrowed(query);
  return id;
}

// The count is passed apart from the array, which has two slots: 2 takes in the null slot, 1 stops
// before it, and 0 makes a transfer that is refused although its item is valid.
LONG DocTransfer(int32_t count) {
  HTTPS_DocTransferItem* item = HTTPS_DocTransferItem_New();
  item->id = W(u"i1");
  item->type = W(u"t");
  // With a count of 2 the null entry is passed over, so the expected "ids" holds i1 alone.
  HTTPS_DocTransferItem* items[] = {item, nullptr};
  HTTPS_DocTransfer* transfer = HTTPS_DocTransfer_New();
  transfer->depts = W(u"x,y");
  // An empty list leaves its key out of the body, while "x,y" above is split at the comma into an
  // array of two.
  transfer->dutys = W(u"");
  transfer->items = items;
  transfer->itemCount = count;
  const LONG id = HTTPS_Doc_TransferFiles(transfer);
  ReleaseBorrowed(transfer);
  ReleaseBorrowed(item);
  return id;
}

// The attachment's type stays unset and is expected as an empty "attach_type", not as a missing
// key.
LONG ToDisk() {
  HTTPS_DocToDisk* save = HTTPS_DocToDisk_New();
  save->targetId = W(u"t");
  save->targetType = W(u"folder");
  save->attachId = W(u"a");
  save->forceReplace = 1;
  const LONG id = HTTPS_Doc_ToDisk(save);
  ReleaseBorrowed(save);
  return id;
}

TEST_F(DiskTest, EachDocumentExportSendsItsPathAndBody) {
  // Bodies are compared as exact text, so key order, the closing newline and the fields DocList
  // never sets ("from" and "is_title") all count.
  const char* listBody =
      "{\"from\":\"\",\"is_all\":true,\"is_title\":false,\"key\":\"k\",\"module\":\"m\",\"page_max\":20,"
      "\"start_count\":5000000000.0}\n";
  // List and search share path and body, so only the request type tells them apart. Attribute and
  // access records share a path too, but differ in "has_record".
  ExpectRequests({
      {"list", [] { return DocList(HTTPS_Doc_GetDocList); }, DOC_GETLIST, "/api/v1/searchdoc/list.cjson", listBody,
       u""},
      {"search", [] { return DocList(HTTPS_Doc_DocSearchList); }, DOC_SEARCHLIST, "/api/v1/searchdoc/list.cjson",
       listBody, u""},
      {"preview", [] { return HTTPS_Doc_GetDocPreviewUrl(u"d1"); }, DOC_GETFILEPREVIEWURL,
       "/api/v1/common/getpreviewurl.cjson", "{\"id\":\"d1\"}\n", u"d1"},
      {"download", [] { return HTTPS_Doc_GetDocDownloadUrl(u"d2"); }, DOC_GETDOWNLOADURL,
       "/api/v1/common/getdownlaodurl.cjson", "{\"id\":\"d2\"}\n", u"d2"},
      {"attribute", [] { return Attribute(HTTPS_Doc_GetDocAttribute); }, DOC_GETFILEATTRIBUTE,
       "/api/v1/common/getfileattribute.cjson", "{\"has_record\":false,\"id\":\"d3\"}\n", u"d3"},
      {"access records", [] { return Attribute(HTTPS_Doc_GetDocAccessRecord); }, DOC_GETFILEACCESSRECORD,
       "/api/v1/common/getfileattribute.cjson", "{\"has_record\":true,\"id\":\"d3\"}\n", u"d3"},
      {"transfer", [] { return DocTransfer(2); }, DOC_FILETRANSFER, "/api/v1/common/transferfiles.cjson",
       "{\"depts\":[\"x\",\"y\"],\"ids\":[{\"id\":\"i1\",\"type\":\"t\"}]}\n", u""},
      {"to disk", ToDisk, DISK_FILE_SAVE_FROM_DOC, "/api/disk/v1/folder/shifttodisk.cjson",
       "{\"attach_id\":\"a\",\"attach_type\":\"\",\"force_replace\":true,\"target_id\":\"t\",\"target_type\":\"folder\"}\n",
       u"t"},
  });
}

// A refused call returns -1 at once, and the server must have seen no request after all of them.
TEST_F(DiskTest, DocumentRefusalsSendNothing) {
  const std::function<LONG()> calls[] = {
      [] { return HTTPS_Doc_GetDocList(nullptr); },       [] { return HTTPS_Doc_DocSearchList(nullptr); },
      [] { return HTTPS_Doc_GetDocPreviewUrl(u""); },     [] { return HTTPS_Doc_GetDocDownloadUrl(nullptr); },
      [] { return HTTPS_Doc_GetDocAttribute(nullptr); },  [] { return HTTPS_Doc_GetDocAccessRecord(nullptr); },
      [] { return DocTransfer(0); },                      [] { return HTTPS_Doc_ToDisk(nullptr); },
  };
  for (const auto& call : calls) EXPECT_EQ(-1, call());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DiskTest, AddressAndHandOverAnswersArriveAsTexts) {
  struct AnswerCase {
    const char* name;
    std::function<LONG()> call;
    std::string path;
    std::string answer;
    // Kept apart from the text because an answer without "url" still gives a result, with empty
    // text, whereas an empty id list gives none.
    bool hasResult;
    std::u16string text;
  };
  // In the last row the empty id is dropped and the number 3 becomes text, so "1", "" and 3 are
  // joined as "1,3".
  const AnswerCase cases[] = {
      {"disk preview", [] { return HTTPS_Disk_GetPreviewURL(u"f"); }, "/api/v1/common/getpreviewurl.cjson",
       R"({"url":"https://p/1"})", true, u"https://p/1"},
      {"download without url", [] { return HTTPS_Doc_GetDocDownloadUrl(u"d"); }, "/api/v1/common/getdownlaodurl.cjson",
       R"({"error_code":8})", true, u""},
      {"hand-over ids", [] { return DocTransfer(1); }, "/api/v1/common/transferfiles.cjson",
       R"({"ids":["1","",3]})", true, u"1,3"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the call, since the request may reach the server as soon as the call is made.
    Answer(c.path, c.answer);
    const DiskResult result = WaitFor(c.call());
    ASSERT_NE(0, result.type);
    EXPECT_EQ(c.hasResult, result.hasResult);
    EXPECT_EQ(c.text, result.resultText);
  }
  // Replaces the answer the last row left on this path. With no ids to join, the request still
  // completes under its own type but carries no result.
  Answer("/api/v1/common/transferfiles.cjson", R"({"ids":[]})");
  const DiskResult empty = WaitFor(DocTransfer(1));
  ASSERT_EQ(DOC_FILETRANSFER, empty.type);
  EXPECT_FALSE(empty.hasResult);
}

}  // namespace
}  // namespace webhalltest
