// The network-disk, document, partner and portal answers read into their records, and the helpers the readers share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/AnswerParsers.h"
#include "DiskAnswers.h"
#include "journo/journo.h"
#include "webhall/webhall.h"

namespace webhall_disk_answers_test {
namespace {

using namespace webhall;

// Sends one answer text through the receiver and owns the output it lands in. The request type is
// set before the call because it selects the record that is made.
struct Answered {
  Answered(int type, const std::string& body) : output(HTTPS_Output_New()) {
    output->requestType = type;
    handled = OnHttpReceive(body.data(), static_cast<int>(body.size()), output);
  }
  // Runs at the end of the enclosing block, which is why the tests put their answers in blocks or
  // loop bodies: the record pointers stay usable just that long.
  ~Answered() { output->head.release(output); }
  template <class T>
  T* Record() const {
    // Nothing checks that T matches the request type. A result that was not attached gives null,
    // which the tests look for before they read fields.
    return reinterpret_cast<T*>(output->result);
  }
  HTTPS_Output* output;
  int handled;
};

// The marker makes a null field differ from an empty text, and the week-day cases at the end count
// on it.
std::u16string Text(const WCHAR* text) { return text ? std::u16string(text) : u"<null>"; }

// Turns the seven flags into a text of ones and zeros, so that one comparison covers the flags
// that must be set and those that must stay clear. Code 6 stands second, not sixth: codes 2 and 5
// together read "0010010".
std::string Flags(const HTTPS_DiskRights& r) {
  // In the record's order: codes 1, 6, 2, 3, 4, 5, 7.
  std::string flags;
  for (int32_t flag : {r.code1, r.code6, r.code2, r.code3, r.code4, r.code5, r.code7}) flags += flag ? '1' : '0';
  return flags;
}

// Repeats are dropped after trimming and the first occurrence keeps its place: " 1, 3,1,,7" gives
// 1, 3, an empty piece and 7. An empty piece at the start or in the middle counts, but a separator
// at the very end adds none, so "a," gives just "a".
TEST(WebhallDiskHelpers, SplitUniqueTextTrimsSpacesAndKeepsEachPieceOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {" 1, 3,1,,7", {"1", "3", "", "7"}},
      {"", {}},
      {"5", {"5"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"  ,b , b", {"", "b"}},
  };
  for (const Case& c : cases) {
    // The list starts with an old entry to show that the split replaces its contents instead of
    // adding to them.
    std::vector<std::string> pieces{"stale"};
    SplitUniqueText(c.text, ',', &pieces);
    EXPECT_EQ(c.pieces, pieces) << c.text;
  }
}

// The entries arrive with the indexes 2, 1, 0, 1 and come out as a, b1, b2, c. The two with index
// 1 must keep their order, so a sort that is not stable could fail here.
TEST(WebhallDiskHelpers, FolderPathsAreOrderedByIndexKeepingTheArrivalOrderOfEqualOnes) {
  Answered answer(DISK_FILE_DETAIL,
                  R"({"paths":[{"index":2,"id":"c"},{"index":1,"id":"b1"},{"index":0,"id":"a"},{"index":1,"id":"b2"}]})");
  auto* file = answer.Record<HTTPS_DiskFileInfo>();
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(4, file->pathCount);
  std::vector<std::u16string> ids;
  for (int i = 0; i < file->pathCount; ++i) ids.push_back(Text(file->paths[i]->id));
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"b1", u"b2", u"c"}), ids);
}

// Codes match by their exact text, not by their numeric value: the number 3 and the text "3,3" set
// code 3, while 5.0 and "05" set nothing. Spaces around a code do not matter, so "1,6, 7" sets
// three flags.
TEST(WebhallDiskAnswers, RightCodesSetTheirFlagsInTheRecordsOrder) {
  struct Case {
    std::string rights;  // JSON value
    std::string flags;   // codes 1, 6, 2, 3, 4, 5, 7
  };
  const Case cases[] = {
      {R"("1,6, 7")", "1100001"}, {"3", "0001000"}, {R"("3,3")", "0001000"}, {R"("")", "0000000"},
      {"5.0", "0000000"},         {R"("05")", "0000000"}, {R"("2,5")", "0010010"},
  };
  for (const Case& c : cases) {
    // The case's value is pasted in as raw JSON, so the cases carry their own quotes and can be a
    // text or a number.
    Answered answer(DISK_GETLIST, R"({"disks":[{"id":"d","rights":)" + c.rights + "}]}");
    auto* list = answer.Record<HTTPS_DiskGetList>();
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1, list->diskCount);
    EXPECT_EQ(c.flags, Flags(list->disks[0]->rights)) << c.rights;
  }
}

// The answer mixes numbers and texts on purpose: the readers convert between them, and an error
// code does not stop them from filling the record.
TEST(WebhallDiskAnswers, DiskListReadsEveryMemberAndKeepsReadingPastAnErrorCode) {
  Answered answer(DISK_GETLIST,
                  R"({"error_code":5,"error":"busy","total":"12345678901","page_no":2,"page_size":20.7,"version":77,)"
                  R"("disks":[{"id":"d1","id_type":"disk","name":"N","desc":"D","sort":"3","version":"v",)"
                  R"("create_time":1700000000000,"update_time":1700000000001,"create_user":{"jid":"j@x","name":"Jo"},)"
                  R"("rights":"1"},{"id":"d2"}],"extra":1})");
  EXPECT_EQ(0, answer.handled);
  EXPECT_EQ(5, answer.output->status);
  ASSERT_NE(nullptr, answer.output->errorText);
  auto* list = answer.Record<HTTPS_DiskGetList>();
  ASSERT_NE(nullptr, list);
  // Sent as a text and too large for 32 bits, so it needs both the conversion and a 64-bit field.
  EXPECT_EQ(12345678901, list->total);
  EXPECT_EQ(2, list->pageNo);
  // The fraction of 20.7 is cut off, not rounded up to 21.
  EXPECT_EQ(20, list->pageSize);
  // A number is accepted for a text field: 77 becomes "77".
  EXPECT_EQ(u"77", Text(list->version));
  ASSERT_EQ(2, list->diskCount);
  const HTTPS_DiskInfo* disk = list->disks[0];
  EXPECT_EQ(u"d1", Text(disk->id));
  EXPECT_EQ(u"disk", Text(disk->idType));
  EXPECT_EQ(u"N", Text(disk->name));
  EXPECT_EQ(u"D", Text(disk->desc));
  EXPECT_EQ(3, disk->sort);
  EXPECT_EQ(u"v", Text(disk->version));
  EXPECT_EQ(1700000000000, disk->createTime);
  EXPECT_EQ(1700000000001, disk->updateTime);
  ASSERT_NE(nullptr, disk->createUser);
  EXPECT_EQ(u"j@x", Text(disk->createUser->jid));
  EXPECT_EQ(u"Jo", Text(disk->createUser->name));
  EXPECT_EQ("1000000", Flags(disk->rights));
  EXPECT_EQ(u"d2", Text(list->disks[1]->id));
  // Without a "create_user" key there is no person record at all, so code that uses this field
  // must check it for null.
  EXPECT_EQ(nullptr, list->disks[1]->createUser);
}

TEST(WebhallDiskAnswers, EmptyArraysLeaveNoArrayAndAnswersWithoutKeysStillYieldARecord) {
  {
    Answered answer(DISK_GETLIST, R"({"disks":[]})");
    auto* list = answer.Record<HTTPS_DiskGetList>();
    ASSERT_NE(nullptr, list);
    // An empty array and a missing one look alike to the reader of the record: a null pointer and
    // a count of 0.
    EXPECT_EQ(nullptr, list->disks);
    EXPECT_EQ(0, list->diskCount);
  }
  {
    Answered answer(DISK_GETSUBLIST, R"({"error_code":1001})");
    EXPECT_EQ(1001, answer.output->status);
    auto* list = answer.Record<HTTPS_DiskGetSubList>();
    // An answer that holds nothing but an error code still attaches a record, so a result that is
    // not null does not mean success.
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, list->nodeCount);
  }
  {
    // Elements that are not objects are empty records, still counted.
    Answered answer(DISK_GETSUBLIST, R"({"disks":[7,{"id":"a","name":"A","id_type":"t","rights":"6,4"}]})");
    auto* list = answer.Record<HTTPS_DiskGetSubList>();
    // The number 7 takes up slot 0 with null fields, and the real entry stays at index 1.
    ASSERT_EQ(2, list->nodeCount);
    EXPECT_EQ(nullptr, list->nodes[0]->id);
    EXPECT_EQ(u"A", Text(list->nodes[1]->name));
    EXPECT_EQ(u"t", Text(list->nodes[1]->idType));
    // Codes 6 and 4 stand second and fifth in the record's order, whichever order the answer names
    // them in.
    EXPECT_EQ("0100100", Flags(list->nodes[1]->rights));
  }
}

// Space is above the 32-bit range, and the two sizes come once as a number and once as a text. The
// seven user lists share one shape, so the test gives them different people to tell them apart.
TEST(WebhallDiskAnswers, DiskDetailReadsItsSevenUserListsAndSizes) {
  Answered answer(DISK_DETAIL,
                  R"({"id":"d","create_user":{"jid":"c@x"},"space":5000000000,"file_size":3,"folder_size":"4",)"
                  R"("preview_users":[{"jid":"p1","name":"P1"},{"jid":"p2"}],"edit_users":[],)"
                  R"("upload_users":[{"jid":"u"}],"download_users":[{"jid":"w"}],"delete_users":[{"jid":"x"}],)"
                  R"("link_users":[{"jid":"l"}],"responsible_users":[{"jid":"r","name":"R"}]})");
  auto* disk = answer.Record<HTTPS_DiskDetail>();
  ASSERT_NE(nullptr, disk);
  EXPECT_EQ(u"d", Text(disk->id));
  EXPECT_EQ(u"c@x", Text(disk->createUser->jid));
  EXPECT_EQ(5000000000, disk->space);
  EXPECT_EQ(3, disk->fileSize);
  EXPECT_EQ(4, disk->folderSize);
  ASSERT_EQ(2, disk->previewUserCount);
  EXPECT_EQ(u"P1", Text(disk->previewUsers[0]->name));
  EXPECT_EQ(u"p2", Text(disk->previewUsers[1]->jid));
  // The empty list gives no array, just as in the disk list.
  EXPECT_EQ(nullptr, disk->editUsers);
  EXPECT_EQ(0, disk->editUserCount);
  // Each of these lists holds one user with a jid of its own, so two lists swapped by the reader
  // would show up as a wrong letter.
  const std::pair<HTTPS_User**, int32_t> singles[] = {{disk->uploadUsers, disk->uploadUserCount},
                                                      {disk->downloadUsers, disk->downloadUserCount},
                                                      {disk->deleteUsers, disk->deleteUserCount},
                                                      {disk->linkUsers, disk->linkUserCount},
                                                      {disk->responsibleUsers, disk->responsibleUserCount}};
  const std::u16string jids[] = {u"u", u"w", u"x", u"l", u"r"};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(1, singles[i].second);
    EXPECT_EQ(jids[i], Text(singles[i].first[0]->jid));
  }
}

TEST(WebhallDiskAnswers, ManagerOrderAndTokenAnswers) {
  {
    Answered answer(DISK_ISMANAGER, R"({"manager":true,"redirect_url":"https://m"})");
    auto* manager = answer.Record<HTTPS_DiskManager>();
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(1, manager->manager);
    EXPECT_EQ(u"https://m", Text(manager->redirectUrl));
  }
  {
    // For this type the error code reaches the status but no record is made, even though the
    // answer has an id.
    Answered answer(DISK_ORDER, R"({"error_code":9,"error":"no","id":"x"})");
    EXPECT_EQ(9, answer.output->status);
    EXPECT_EQ(nullptr, answer.output->result);
  }
  {
    // A failed token request still attaches its record, with the four texts null. A caller has to
    // look at the status before using the addresses.
    Answered answer(DISK_FILE_UPLOAD_TOKEN, R"({"error_code":7})");
    EXPECT_EQ(7, answer.output->status);
    auto* info = answer.Record<HTTPS_FS_StartInfo>();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(nullptr, info->fsid);
    EXPECT_EQ(nullptr, info->uploadUrl);
    EXPECT_EQ(nullptr, info->queryUrl);
    EXPECT_EQ(nullptr, info->token);
  }
  {
    Answered answer(DISK_FILE_UPLOAD_TOKEN, R"({"fsid":"F","upload_url":"U","query_url":"Q","token":"T"})");
    auto* info = answer.Record<HTTPS_FS_StartInfo>();
    EXPECT_EQ(u"F", Text(info->fsid));
    EXPECT_EQ(u"U", Text(info->uploadUrl));
    EXPECT_EQ(u"Q", Text(info->queryUrl));
    EXPECT_EQ(u"T", Text(info->token));
  }
  {
    // The download record has its own keys, "down_url" and "md5_url". The token was not sent, so
    // it stays null.
    Answered answer(DISK_FILE_DOWNLOAD_TOKEN, R"({"down_url":"D","md5_url":"M","fsid":"F"})");
    auto* info = answer.Record<HTTPS_FR_StartInfo>();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(u"D", Text(info->downUrl));
    EXPECT_EQ(u"M", Text(info->md5Url));
    EXPECT_EQ(u"F", Text(info->fsid));
    EXPECT_EQ(nullptr, info->token);
  }
  {
    Answered answer(DISK_GETLIST, "not json");
    // The receiver sets this status itself when the text is not JSON, and then there is no record
    // to read.
    EXPECT_EQ(4, answer.output->status);
    EXPECT_EQ(nullptr, answer.output->result);
  }
  // Called directly, without the receiver in front of it, the parser refuses a null output by
  // returning 1.
  EXPECT_EQ(1, ParseHttpJsonWebDiskDetail(nullptr, Json::Value(Json::objectValue)));
}

TEST(WebhallDiskAnswers, FolderAnswersReadTheirRecords) {
  {
    Answered answer(DISK_FOLDER_MOVE, R"({"id":"f","id_type":"folder","name":"N"})");
    auto* folder = answer.Record<HTTPS_DiskFolder>();
    ASSERT_NE(nullptr, folder);
    EXPECT_EQ(u"f", Text(folder->id));
    EXPECT_EQ(u"folder", Text(folder->idType));
    EXPECT_EQ(u"N", Text(folder->name));
  }
  {
    // The rights of the disk belong to the list as a whole and are read from "disk_rights", apart
    // from the fields of the single files.
    Answered answer(DISK_FOLDER_GETLIST,
                    R"({"total":9,"page_no":1,"page_size":50,"disk_rights":"2,5","files":[{"id":"a","file":1,)"
                    R"("type":"doc","version":"3","create_user":{"jid":"j","name":"J"},"create_time":5,"update_time":6,)"
                    R"("folder_size":7,"file_size":8,"space":6000000000,"name":"A","id_type":"file"}]})");
    auto* list = answer.Record<HTTPS_DiskFolderList>();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(9, list->total);
    EXPECT_EQ(1, list->pageNo);
    EXPECT_EQ(50, list->pageSize);
    // Codes 2 and 5 stand third and sixth.
    EXPECT_EQ("0010010", Flags(list->diskRights));
    ASSERT_EQ(1, list->fileCount);
    const HTTPS_DiskFolderInfo* item = list->files[0];
    EXPECT_EQ(u"a", Text(item->id));
    EXPECT_EQ(u"file", Text(item->idType));
    EXPECT_EQ(u"A", Text(item->name));
    EXPECT_EQ(1, item->file);
    EXPECT_EQ(u"doc", Text(item->type));
    EXPECT_EQ(u"3", Text(item->version));
    EXPECT_EQ(u"J", Text(item->createUser->name));
    EXPECT_EQ(5, item->createTime);
    EXPECT_EQ(6, item->updateTime);
    EXPECT_EQ(7, item->folderSize);
    EXPECT_EQ(8, item->fileSize);
    // Above the 32-bit range, like the disk's own space, so this field has to be 64 bits wide.
    EXPECT_EQ(6000000000, item->space);
  }
  {
    // This type shares its record with the disk sub-list but reads the "folders" array. The
    // "disks" entry is there to show that it is not picked up, so the count is 1.
    Answered answer(DISK_FOLDER_GETSUBLIST, R"({"folders":[{"id":"x","name":"X","rights":"1"}],"disks":[{"id":"no"}]})");
    auto* list = answer.Record<HTTPS_DiskGetSubList>();
    ASSERT_EQ(1, list->nodeCount);
    EXPECT_EQ(u"X", Text(list->nodes[0]->name));
    // Folder nodes carry no rights.
    EXPECT_EQ("0000000", Flags(list->nodes[0]->rights));
  }
  {
    Answered answer(DISK_FOLDER_GETSUBLIST, R"({"folders":[]})");
    auto* list = answer.Record<HTTPS_DiskGetSubList>();
    EXPECT_EQ(nullptr, list->nodes);
    EXPECT_EQ(0, list->nodeCount);
  }
  {
    // The paths arrive with the indexes 3, 1, 2 and are put in ascending order, which gives a, b,
    // c.
    Answered answer(DISK_FOLDER_DETAIL,
                    R"({"id":"f","create_user":{"jid":"c"},"folder_size":2,"file_size":3,"space":4,)"
                    R"("paths":[{"index":3,"id":"c"},{"index":1,"id":"a","id_type":"disk","name":"A"},{"index":2,"id":"b"}]})");
    auto* folder = answer.Record<HTTPS_DiskFolderDetail>();
    ASSERT_NE(nullptr, folder);
    EXPECT_EQ(u"c", Text(folder->createUser->jid));
    EXPECT_EQ(2, folder->folderSize);
    EXPECT_EQ(3, folder->fileSize);
    EXPECT_EQ(4, folder->space);
    ASSERT_EQ(3, folder->pathCount);
    EXPECT_EQ(u"a", Text(folder->paths[0]->id));
    EXPECT_EQ(u"disk", Text(folder->paths[0]->idType));
    EXPECT_EQ(u"A", Text(folder->paths[0]->name));
    // The index is kept as it was sent. The first path has index 1 at position 0, so it must not
    // be used as an array position.
    EXPECT_EQ(1, folder->paths[0]->index);
    EXPECT_EQ(u"b", Text(folder->paths[1]->id));
    EXPECT_EQ(u"c", Text(folder->paths[2]->id));
  }
}

TEST(WebhallDiskAnswers, FileAnswersReadPathsRecordsAndHistory) {
  // These three types give the same file record from the same answer, so a change to its fields
  // has to hold for each of them.
  for (int type : {DISK_FILE_UPLOADOK, DISK_FILE_ACCESSRECORD, DISK_FILE_SAVE_FROM_DOC}) {
    Answered answer(type,
                    R"({"id":"f","type":"doc","name":"N","version":"2","remark":"R","space":10,"create_time":1,)"
                    R"("update_time":2,"create_user":{"jid":"j","name":"J"},"rights":"1",)"
                    R"("paths":[{"index":1,"id":"b"},{"index":0,"id":"a"}],)"
                    R"("records":[{"jid":"r1","username":"R1","time":100,"type":2},{"jid":"r2"}]})");
    auto* file = answer.Record<HTTPS_DiskFileInfo>();
    ASSERT_NE(nullptr, file) << type;
    EXPECT_EQ(u"f", Text(file->id));
    EXPECT_EQ(u"doc", Text(file->type));
    EXPECT_EQ(u"N", Text(file->name));
    EXPECT_EQ(u"2", Text(file->version));
    EXPECT_EQ(u"R", Text(file->remark));
    EXPECT_EQ(10, file->space);
    EXPECT_EQ(1, file->createTime);
    EXPECT_EQ(2, file->updateTime);
    EXPECT_EQ(u"J", Text(file->createUser->name));
    // File answers leave the rights as they were made.
    EXPECT_EQ("0000000", Flags(file->rights));
    ASSERT_EQ(2, file->pathCount);
    // Sent second but with index 0, so it comes first. The access records below stay in the order
    // they arrived.
    EXPECT_EQ(u"a", Text(file->paths[0]->id));
    EXPECT_EQ(u"b", Text(file->paths[1]->id));
    ASSERT_EQ(2, file->recordCount);
    EXPECT_EQ(u"r1", Text(file->records[0]->jid));
    EXPECT_EQ(u"R1", Text(file->records[0]->username));
    EXPECT_EQ(100, file->records[0]->time);
    EXPECT_EQ(2, file->records[0]->type);
    EXPECT_EQ(u"r2", Text(file->records[1]->jid));
  }
  {
    Answered answer(DISK_FILE_HISTORY,
                    R"({"files":[{"id":"v1","version":"1","space":5,"create_user":{"jid":"a"},"remark":"no"},{"id":"v2"}]})");
    auto* history = answer.Record<HTTPS_DiskFileHistory>();
    ASSERT_NE(nullptr, history);
    ASSERT_EQ(2, history->fileCount);
    EXPECT_EQ(u"v1", Text(history->files[0]->id));
    EXPECT_EQ(5, history->files[0]->space);
    EXPECT_EQ(u"a", Text(history->files[0]->createUser->jid));
    // A remark is sent with this version, yet the history leaves the field null. The history reads
    // fewer fields than the single file answer, though both use the same record.
    EXPECT_EQ(nullptr, history->files[0]->remark);
    EXPECT_EQ(u"v2", Text(history->files[1]->id));
  }
  {
    Answered answer(DISK_FILE_RECORD_DELETE, R"({"error_code":12})");
    // No parser belongs to this type, so even the error code is not read: the status stays 0 and
    // nothing is attached.
    EXPECT_EQ(0, answer.output->status);
    EXPECT_EQ(nullptr, answer.output->result);
  }
}

TEST(WebhallDiskAnswers, SearchResultsCarryAPersonEachAndCheckAnswersTheirId) {
  {
    // Search results use the same file record under other keys: "filename" fills the name, "size"
    // the space, and "jid" with "create_username" the creating person.
    Answered answer(DISK_FILE_SEARCH,
                    R"({"total":3,"next_start":20,"files":[{"id":"s1","filename":"F","jid":"j","create_username":"J",)"
                    R"("size":77,"rights":"7,1","type":"t","version":"v","create_time":9,)"
                    R"("paths":[{"index":2,"id":"c"},{"index":1,"id":"b"}]},{"id":"s2"}]})");
    auto* list = answer.Record<HTTPS_SearchDiskList>();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, list->total);
    EXPECT_EQ(20, list->nextStart);
    ASSERT_EQ(2, list->fileCount);
    const HTTPS_DiskFileInfo* file = list->files[0];
    EXPECT_EQ(u"F", Text(file->name));
    EXPECT_EQ(u"j", Text(file->createUser->jid));
    EXPECT_EQ(u"J", Text(file->createUser->name));
    EXPECT_EQ(77, file->space);
    EXPECT_EQ(9, file->createTime);
    // Here the rights are read, unlike in the file answers above. Codes 7 and 1 stand last and
    // first.
    EXPECT_EQ("1000001", Flags(file->rights));
    ASSERT_EQ(2, file->pathCount);
    EXPECT_EQ(u"b", Text(file->paths[0]->id));
    // The person record is made for each file, even when neither of its keys was sent. The check
    // therefore has to go one step further, to the jid.
    ASSERT_NE(nullptr, list->files[1]->createUser);
    EXPECT_EQ(nullptr, list->files[1]->createUser->jid);
  }
  {
    Answered answer(DISK_FILE_CHECK, R"({"error_code":3})");
    EXPECT_EQ(3, answer.output->status);
    // A check that failed attaches nothing, so the caller has just the status to go by.
    EXPECT_EQ(nullptr, answer.output->result);
  }
  {
    Answered answer(DISK_FILE_CHECK, R"({"id":42})");
    ASSERT_NE(nullptr, answer.output->result);
    // The result is a bare text instead of a record, and a numeric id is turned into one: 42
    // becomes "42".
    EXPECT_EQ(u"42", Text(answer.Record<PayloadStringW>()->text));
  }
}

TEST(WebhallDocumentAnswers, ListsAndAttributesReadTheirRecords) {
  {
    Answered answer(DOC_SEARCHLIST,
                    R"({"total":3,"next_start":"30","files":[{"filename":"a","size":5000000000,"id":"1","create_time":7,)"
                    R"("jid":"j","create_username":"J","downurl":"https://d","type":"doc"},{"id":"2"},{"id":"3"}]})");
    auto* list = answer.Record<HTTPS_DocList>();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, list->total);
    // The start of the next page arrives as a text and becomes a number, while the total beside it
    // is sent as a number.
    EXPECT_EQ(30, list->nextStart);
    ASSERT_EQ(3, list->fileCount);
    const HTTPS_DocInfo* doc = list->files[0];
    EXPECT_EQ(u"a", Text(doc->filename));
    // 5000000000 bytes is more than 32 bits can hold, so large files depend on this width.
    EXPECT_EQ(5000000000, doc->size);
    EXPECT_EQ(7, doc->createTime);
    EXPECT_EQ(u"j", Text(doc->jid));
    EXPECT_EQ(u"J", Text(doc->createUsername));
    EXPECT_EQ(u"https://d", Text(doc->downurl));
    EXPECT_EQ(u"doc", Text(doc->type));
    EXPECT_EQ(u"3", Text(list->files[2]->id));
  }
  {
    Answered answer(DOC_GETFILEACCESSRECORD,
                    R"({"filename":"f","hashcode":"h","preurl":"p","downurl":"d","type":"t",)"
                    R"("receiver_users":[{"receiver_jid":"r@x","receiver_username":"R","jid":"no"}],)"
                    R"("records":[{"jid":"a","username":"A","time":3,"type":1}]})");
    auto* doc = answer.Record<HTTPS_DocAttribute>();
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(u"h", Text(doc->hashcode));
    EXPECT_EQ(u"p", Text(doc->preurl));
    ASSERT_EQ(1, doc->receiverCount);
    // Receivers have keys of their own, "receiver_jid" and "receiver_username". The plain "jid" in
    // the same object is a decoy and must not win.
    EXPECT_EQ(u"r@x", Text(doc->receivers[0]->jid));
    EXPECT_EQ(u"R", Text(doc->receivers[0]->name));
    ASSERT_EQ(1, doc->recordCount);
    EXPECT_EQ(u"A", Text(doc->records[0]->username));
    EXPECT_EQ(1, doc->records[0]->type);
  }
}

TEST(WebhallPartnerAnswers, TheEnvelopeAloneWhenItsCodeIsSetOrTheBodyIsMissing) {
  // Two ways to get the envelope alone: the first answer has code 0 but no body, and the second
  // has a body but a nonzero code, so the body's code 1 and its message are not taken over.
  for (const char* text : {R"({"ns":"n","type":"t","code":0})", R"({"code":"5","body":{"code":1,"message":"m"}})"}) {
    Answered answer(PARTNERS_APPLY_JOIN_OPENUSER, text);
    auto* record = answer.Record<MGTS_PartnerApplyResult>();
    ASSERT_NE(nullptr, record);
    ASSERT_NE(nullptr, record->meta);
    EXPECT_EQ(0u, record->code) << text;
    EXPECT_EQ(nullptr, record->message) << text;
    // The envelope's code goes into the record's meta and not into the output's status. A caller
    // that looks at the status alone would miss the 5.
    EXPECT_EQ(0, answer.output->status);
  }
  Answered answer(PARTNERS_APPLY_JOIN_OPENUSER, R"({"ns":"n","type":"t","code":5})");
  auto* record = answer.Record<MGTS_PartnerApplyResult>();
  EXPECT_EQ(u"n", Text(record->meta->ns));
  EXPECT_EQ(u"t", Text(record->meta->type));
  EXPECT_EQ(5u, record->meta->code);
}

// Each type has its own set of known codes: 6 is kept for an agreement or rejection but becomes 0
// for an application to join. An unknown code is logged, which tells it apart from a real 0.
TEST(WebhallPartnerAnswers, ResultCodesAreKeptOnlyWhenTheTypeKnowsThem) {
  struct Case {
    int type;
    uint32_t sent;
    uint32_t kept;
  };
  const Case cases[] = {
      {PARTNERS_AGREE_OR_REJECT, 201, 201}, {PARTNERS_AGREE_OR_REJECT, 10, 0}, {PARTNERS_AGREE_OR_REJECT, 6, 6},
      {PARTNERS_APPLY_JOIN_OPENUSER, 9, 9}, {PARTNERS_APPLY_JOIN_OPENUSER, 6, 0},
  };
  for (const Case& c : cases) {
    // The log is emptied for each case, so that a line left by an earlier case cannot answer for
    // this one.
    journo::ClearRecent();
    Answered answer(c.type, R"({"code":0,"body":{"code":)" + std::to_string(c.sent) + R"(,"message":"m"}})");
    // Both records share their layout of meta, code and message.
    auto* record = answer.Record<MGTS_PartnerAgreeOrReject>();
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(c.kept, record->code) << c.sent;
    // The message survives even when the code is dropped to 0.
    EXPECT_EQ(u"m", Text(record->message));
    // The line must be there exactly when the code was not kept. The search text follows the log's
    // wording letter by letter, so the two have to change together.
    EXPECT_EQ(c.kept == 0, journo::Contains("Unsupport code: " + std::to_string(c.sent))) << c.sent;
  }
  Answered settings(PARTNERS_COMPANY_SETTINGS, R"({"code":0,"body":{"checkStatus":"open"}})");
  EXPECT_EQ(u"open", Text(settings.Record<MGTS_PartnerCompanySettings>()->checkStatus));
}

// Of the four list elements the number 5 is no object and is left out, so the company c ends up at
// index 2 and the count is 3. The total is taken from the answer as sent and stays 4, so it must
// not be used to walk the array.
TEST(WebhallPartnerAnswers, TheFriendListStoresTheCompanyObjectsAndChecksTheirStatus) {
  Answered answer(PARTNERS_FRIEND_COMPANY_LIST,
                  R"({"code":0,"body":{"total":4,"currPage":"2","number":3,"index":1,"more":true,"objList":[)"
                  R"({"companyId":"a","companyCode":"A1","companyName":"Alpha","requestStatus":-1,"shortName":"Al",)"
                  R"("regionName":"R","verified":true},{"companyId":"b","requestStatus":7,"verified":"yes"},)"
                  R"(5,{"companyId":"c","requestStatus":3,"verified":0}]}})");
  auto* list = answer.Record<MGTS_PartnerFriendCompanyList>();
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(4u, list->total);
  EXPECT_EQ(2u, list->currPage);
  EXPECT_EQ(3u, list->number);
  EXPECT_EQ(1u, list->index);
  EXPECT_EQ(1, list->more);
  ASSERT_EQ(3, list->companyCount);
  const MGTS_PartnerCompany* alpha = list->companies[0];
  EXPECT_EQ(u"a", Text(alpha->companyId));
  EXPECT_EQ(u"A1", Text(alpha->companyCode));
  EXPECT_EQ(u"Alpha", Text(alpha->companyName));
  EXPECT_EQ(u"Al", Text(alpha->shortName));
  EXPECT_EQ(u"R", Text(alpha->regionName));
  EXPECT_EQ(-1, alpha->requestStatus);
  EXPECT_EQ(1, alpha->verified);
  // A status of 7 is not among the accepted ones and is replaced by -2. The -1 of the first
  // company is a value of its own and passes unchanged.
  EXPECT_EQ(-2, list->companies[1]->requestStatus);
  // The text "yes" does not count as true here, unlike the password flags of the web login answer.
  EXPECT_EQ(0, list->companies[1]->verified);
  EXPECT_EQ(u"c", Text(list->companies[2]->companyId));
  EXPECT_EQ(3, list->companies[2]->requestStatus);

  journo::ClearRecent();
  Answered none(PARTNERS_FRIEND_COMPANY_LIST, R"({"code":0,"body":{"total":0,"objList":[]}})");
  EXPECT_EQ(0, none.Record<MGTS_PartnerFriendCompanyList>()->companyCount);
  // An empty list is not an error: there is a record with a count of 0, and the log notes it.
  EXPECT_TRUE(journo::Contains("The company list size is 0"));
  EXPECT_EQ(1, ParseHttpJsonFriendCompanyList(nullptr, Json::Value()));
}

TEST(WebhallPortalAnswers, DdsWeekDaysAreJoinedWithoutTrailingCommas) {
  struct Case {
    std::string week;
    std::u16string joined;
  };
  // Numbers and texts join alike, so [1,2] gives "1,2". The empty day in ["1",""] must not leave
  // "1," behind, and an empty array leaves the field null instead of empty.
  const Case cases[] = {{R"(["1","3","5"])", u"1,3,5"}, {"[1,2]", u"1,2"}, {R"(["1",""])", u"1"}, {"[]", u"<null>"}};
  for (const Case& c : cases) {
    Answered answer(DDS_CONFIG_INFO, R"({"value":{"week":)" + c.week + "}}");
    EXPECT_EQ(c.joined, Text(answer.Record<HTTPS_DDSConfigInfo>()->week)) << c.week;
  }
  // The nested groups "first", "second" and "custom" are flattened into one record. "time" and
  // "tabIndex" occur in more than one group, so each copy has a different value to catch a mix-up.
  Answered full(DDS_CONFIG_INFO,
                R"({"code":"0","msg":"ok","value":{"ddsUrl":"u","dayTimes":"3","randomTime":4,)"
                R"("first":{"time":"t1","tabIndex":"1"},"second":{"firstLimit":"l","time":"t2","between":"b","tabIndex":"2"},)"
                R"("custom":{"am":"a","pm":"p","loginTimes":"5","tabIndex":"3"}}})");
  auto* info = full.Record<HTTPS_DDSConfigInfo>();
  EXPECT_EQ(u"0", Text(info->code));
  EXPECT_EQ(u"ok", Text(info->msg));
  EXPECT_EQ(u"u", Text(info->ddsUrl));
  EXPECT_EQ(3u, info->dayTimes);
  EXPECT_EQ(4u, info->randomTime);
  EXPECT_EQ(u"t1", Text(info->firstTime));
  EXPECT_EQ(u"1", Text(info->firstTabIndex));
  EXPECT_EQ(u"l", Text(info->secondFirstLimit));
  EXPECT_EQ(u"t2", Text(info->secondTime));
  EXPECT_EQ(u"b", Text(info->secondBetween));
  EXPECT_EQ(u"2", Text(info->secondTabIndex));
  EXPECT_EQ(u"a", Text(info->customAm));
  EXPECT_EQ(u"p", Text(info->customPm));
  // Kept as a text, while the day and random times above become numbers.
  EXPECT_EQ(u"5", Text(info->customLoginTimes));
  EXPECT_EQ(u"3", Text(info->customTabIndex));
  EXPECT_EQ(0, full.output->status);
}

// Just the module with the key "ad" is used, and the one before it must not stop the search. An
// empty flag is counted but leaves a null slot, so the third flag stays at index 2.
TEST(WebhallPortalAnswers, SwitchesCountEveryFlagAndLeaveEmptyOnesNull) {
  Answered answer(HTTP_SWITCH_INFO,
                  R"({"modules":[{"key":"other","value":{"ver":"9"}},{"key":"ad","value":{"ver":"4","flagArr":[)"
                  R"({"name":"a","flag":1},{},{"name":"c","flag":"0"}]}}]})");
  auto* config = answer.Record<SSwitchConfigInfo>();
  ASSERT_NE(nullptr, config);
  ASSERT_NE(nullptr, config->advert);
  EXPECT_EQ(u"ad", Text(config->advert->key));
  EXPECT_EQ(u"4", Text(config->advert->ver));
  ASSERT_EQ(3, config->advert->switchCount);
  EXPECT_EQ(u"a", Text(config->advert->switches[0]->name));
  EXPECT_EQ(1u, config->advert->switches[0]->flag);
  EXPECT_EQ(nullptr, config->advert->switches[1]);
  EXPECT_EQ(u"c", Text(config->advert->switches[2]->name));
  Answered none(HTTP_SWITCH_INFO, R"({"modules":[{"key":"other"}]})");
  // Without that module the record itself is still made, and its advert pointer is null.
  EXPECT_EQ(nullptr, none.Record<SSwitchConfigInfo>()->advert);
}

// The titles decide whether an entry has any content. Where they are not an object, the slot of a
// child or the info of an entry is null, but the entry still counts.
TEST(WebhallPortalAnswers, HelperConfigurationKeepsItsEntriesChildrenAndTheWholeAnswer) {
  Answered answer(HTTP_QUORVEL_HELPER,
                  R"({"version":"2","configList":[{"titles":{"zh_CN":"c","zh_TW":"t","en_US":"e"},)"
                  R"("redirectInfo":{"url":"https://h"},"childrenList":[{"titles":{"en_US":"k"},"redirectInfo":{}},)"
                  R"({"titles":"bad","redirectInfo":{}}]},{"titles":7}]})");
  auto* helper = answer.Record<SQuorvelHelperInfo>();
  ASSERT_NE(nullptr, helper);
  EXPECT_EQ(u"2", Text(helper->version));
  ASSERT_NE(nullptr, helper->answer);
  // The answer was sent with "version" first, yet the kept text begins with "configList". It is
  // the parsed JSON written out again with its keys sorted, not the bytes that arrived.
  EXPECT_EQ(0u, std::u16string(helper->answer).find(u"{\"configList\":"));
  ASSERT_EQ(2, helper->configCount);
  const SQuorvelHelperConfig* first = helper->configs[0];
  ASSERT_NE(nullptr, first->info);
  EXPECT_EQ(u"c", Text(first->info->titleZhCn));
  EXPECT_EQ(u"t", Text(first->info->titleZhTw));
  EXPECT_EQ(u"e", Text(first->info->titleEnUs));
  EXPECT_EQ(u"https://h", Text(first->info->url));
  ASSERT_EQ(2, first->childCount);
  EXPECT_EQ(u"k", Text(first->children[0]->titleEnUs));
  // This child has a "redirectInfo" object, but its titles are a text, so its slot is null while
  // the count stays 2.
  EXPECT_EQ(nullptr, first->children[1]);
  // The entry itself exists here and just its info is missing, so a reader has to check one level
  // deeper than for a child.
  EXPECT_EQ(nullptr, helper->configs[1]->info);
}

}  // namespace
}  // namespace webhall_disk_answers_test
