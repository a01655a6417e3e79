// Members that point at what the record does not own (the packed callback, the
// transmitter's queue item), and the hash text of a hash report, which is owned.
#include <gtest/gtest.h>

#include <string>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"
#include "records/runtime/LocalRecord.h"

namespace recordtest {
namespace {

// Asks heapwell whether it knows the address as a live block. The tag is only needed for the call
// and is dropped. Because the address is looked up and not read through here, the tests can also
// ask about a block they have just freed.
bool Live(const void* block) {
  heapwell::Tag tag;
  return heapwell::TagOf(block, &tag);
}

// The three pointers travel as plain addresses. Both callback records are freed first, and the
// pointed records must still be readable afterwards, so the test, as their owner, frees them
// itself at the end.
TEST(CallbackInfo, DupSharesThePointedRecordsAndFreeLeavesThem) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_String* input = NWOS_String_WithString(u"input");
  NWOS_Int32* result = NWOS_Int32_New(1);
  result->nValue = 7;
  NWOS_Pointer* extra = NWOS_Pointer_New(1);

  NWOS_CallbackInfo* info = NWOS_CallbackInfo_New(1);
  info->nMsgType = 121;
  info->nErrorCode = 3;
  info->pInput = input;
  info->pResult = result;
  info->pExtra = extra;

  NWOS_CallbackInfo* copy = NWOS_CallbackInfo_Dup(info);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->header.refCount, 1);
  EXPECT_EQ(copy->nMsgType, 121);
  EXPECT_EQ(copy->nErrorCode, 3);
  EXPECT_EQ(copy->pInput, input);
  EXPECT_EQ(copy->pResult, result);
  EXPECT_EQ(copy->pExtra, extra);

  NWOS_CallbackInfo_Free(info);
  NWOS_CallbackInfo_FreeMember(copy);
  EXPECT_EQ(copy->pInput, input);  // FreeMember changes nothing
  // Zero is what clears the pointers. It drops them without release, which the Live check further
  // down confirms.
  NWOS_CallbackInfo_Zero(copy, 0);
  EXPECT_EQ(copy->pInput, nullptr);
  EXPECT_EQ(copy->pExtra, nullptr);
  EXPECT_EQ(copy->nMsgType, 0);
  NWOS_CallbackInfo_Free(copy);

  // An ASSERT, because the reads that follow would touch freed memory if one of these blocks were
  // gone.
  ASSERT_TRUE(Live(input) && Live(input->string) && Live(result) && Live(extra));
  EXPECT_EQ(Str(input->string), u"input");
  EXPECT_EQ(result->nValue, 7);
  NWOS_String_Free(input);
  NWOS_Int32_Free(result);
  NWOS_Pointer_Free(extra);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// Does nothing: the tests compare its address and do not call it.
void Noted(int32_t, int32_t, void*, void*, void*, void*) {}

// One record with both kinds of member: pNetworkProc and pCallbackInfo keep their addresses in the
// copy, while pCallbackFucInfo becomes a new record holding the same function and user data.
TEST(FsOutput, CopySharesTheCallbackRecordAndDuplicatesTheRequestCallback) {
  const size_t live = heapwell::LiveCount("Wirelane");
  int networkProc = 0;
  NWOS_CallbackInfo* callback = NWOS_CallbackInfo_New(1);
  callback->nMsgType = 118;

  NWOS_FS_Output* item = NWOS_FS_Output_New(1);
  item->pNetworkProc = &networkProc;
  item->pCallbackInfo = callback;
  item->pCallbackFucInfo = NWOS_CallbackFucInfo_New(1);
  item->pCallbackFucInfo->pfnCallback = &Noted;
  item->pCallbackFucInfo->pUserData = &networkProc;

  NWOS_FS_Output* copy = NWOS_FS_Output_Dup(item);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->pNetworkProc, &networkProc);
  EXPECT_EQ(copy->pCallbackInfo, callback);
  ASSERT_NE(copy->pCallbackFucInfo, nullptr);
  EXPECT_NE(copy->pCallbackFucInfo, item->pCallbackFucInfo);
  EXPECT_EQ(copy->pCallbackFucInfo->pfnCallback, &Noted);
  EXPECT_EQ(copy->pCallbackFucInfo->pUserData, &networkProc);

  // The address is saved because item cannot be read once it is freed. The check has to follow the
  // Free directly, since a new allocation could reuse the address and make it look live.
  NWOS_CallbackFucInfo* const ownCallback = item->pCallbackFucInfo;
  NWOS_FS_Output_Free(item);
  EXPECT_FALSE(Live(ownCallback));
  // FreeMember releases and nulls the owned record but leaves the borrowed pointer set, so the
  // Free below has no callback left to release twice.
  NWOS_FS_Output_FreeMember(copy);
  EXPECT_EQ(copy->pCallbackFucInfo, nullptr);
  EXPECT_EQ(copy->pCallbackInfo, callback);
  NWOS_FS_Output_Free(copy);

  ASSERT_TRUE(Live(callback));
  EXPECT_EQ(callback->nMsgType, 118);
  NWOS_CallbackInfo_Free(callback);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// A client that duplicates the hash report keeps a hash of its own: the record owns it.
TEST(UpdateFileHash, TheReportedHashIsOwnedSoADuplicateOutlivesTheReport) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_FT_UpdateFileHash* kept = nullptr;
  {
    wirelane::records::LocalRecord<NWOS_FT_UpdateFileHash> report;
    // copy() writes the six characters and no terminator, so the text ends properly only because
    // the rest of the new record is zero.
    std::u16string(u"task-1").copy(report->szTaskId, 128);
    report->fileHash = NWO_str_dup_w(u"0cc175b9c0f1b6a831c399e269772661");
    kept = NWOS_FT_UpdateFileHash_Dup(report.get());
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept->fileHash, report->fileHash);
  }  // the report frees its own hash
  ASSERT_NE(kept->fileHash, nullptr);
  EXPECT_EQ(Str(kept->fileHash), u"0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(Str(kept->szTaskId), u"task-1");
  NWOS_FT_UpdateFileHash_FreeMember(kept);
  EXPECT_EQ(kept->fileHash, nullptr);
  NWOS_FT_UpdateFileHash_Free(kept);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

}  // namespace
}  // namespace recordtest
