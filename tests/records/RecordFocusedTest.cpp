// Types whose members are of the unusual kinds.
#include <gtest/gtest.h>

#include <vector>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"

namespace recordtest {
namespace {

// Exercises copy, duplicate and free on records that hold text arrays, arrays of record pointers,
// nested records and a callback, and checks that a copy outlives its source. SetSites and
// FullMessage build their inputs with the record allocator, so that the records' own Free
// functions can release them. All tests but the callback one read heapwell's count of live
// Wirelane blocks before the first record is made and compare it after the last Free, so a leaked
// block shows as a difference.
void SetSites(NWOS_EicmsVerInfo* info, std::vector<const char16_t*> sites) {
  info->nMailListSiteNum = static_cast<uint32_t>(sites.size());
  info->ppMailListSite = static_cast<WCHAR**>(NWO_alloc_ex(info->nMailListSiteNum, sizeof(WCHAR*)));
  for (size_t i = 0; i < sites.size(); ++i) info->ppMailListSite[i] = NWO_str_dup_w(sites[i]);
}

TEST(EicmsVerInfo, CopyWithAnotherTextCountReplacesTheTextBlock) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_EicmsVerInfo* from = NWOS_EicmsVerInfo_New(1);
  NWOS_EicmsVerInfo* to = NWOS_EicmsVerInfo_New(1);
  // Three slots against one, so the counts differ and the block in the destination cannot serve
  // again. The null in the middle has to arrive as null, in the same place.
  SetSites(from, {u"mail1.example", nullptr, u"mail3.example"});
  SetSites(to, {u"old.example"});

  NWOS_EicmsVerInfo_Copy(to, from);
  ASSERT_EQ(to->nMailListSiteNum, 3u);
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(to->ppMailListSite, &tag));
  // The size is that of three pointers, so the one-slot block that the destination held before has
  // been replaced and not just recounted.
  EXPECT_EQ(tag.size, 3 * sizeof(WCHAR*));
  EXPECT_EQ(Str(to->ppMailListSite[0]), u"mail1.example");
  EXPECT_EQ(to->ppMailListSite[1], nullptr);
  EXPECT_NE(to->ppMailListSite[2], from->ppMailListSite[2]);
  // The source goes first. Had the copy only taken over its pointers, the text read next would
  // already be released.
  NWOS_EicmsVerInfo_Free(from);
  EXPECT_EQ(Str(to->ppMailListSite[2]), u"mail3.example");

  NWOS_EicmsVerInfo* none = NWOS_EicmsVerInfo_New(1);
  NWOS_EicmsVerInfo_Copy(to, none);  // to no texts: the block goes, none is made
  EXPECT_EQ(to->ppMailListSite, nullptr);
  EXPECT_EQ(to->nMailListSiteNum, 0u);
  NWOS_EicmsVerInfo_Free(none);
  NWOS_EicmsVerInfo_Free(to);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(EicmsVerInfo, ABlockWithoutTextsIsStillReleased) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_EicmsVerInfo* info = NWOS_EicmsVerInfo_New(1);
  // A block of four cleared slots beside a count of 0. Free has to go by the pointer here: if it
  // looked at the count alone, the block would stay live and the last check would fail.
  info->ppMailListSite = static_cast<WCHAR**>(NWO_alloc_ex(4, sizeof(WCHAR*)));
  info->nMailListSiteNum = 0;
  NWOS_EicmsVerInfo_Free(info);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(OrgInfo, CopySizesBlocksByCountAndKeepsTheCapacities) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_Org_Info* from = NWOS_Org_Info_New(1);
  // As the reader leaves it: room for 100 titles, two of them used.
  from->nTitleCapacity = 100;
  from->ppTitleInfo = static_cast<NWOS_Org_TitleInfo**>(NWO_alloc_ex(100, sizeof(void*)));
  from->nTitleInfoNum = 2;
  for (int i = 0; i < 2; ++i) {
    from->ppTitleInfo[i] = NWOS_Org_TitleInfo_New(1);
    // The ids "a" and "b" tell the two titles apart, so a repeated or swapped slot would show when
    // slot 1 of the copy is read.
    from->ppTitleInfo[i]->szId[0] = static_cast<WCHAR>(u'a' + i);
  }
  // A capacity without a block behind it: the copy carries the 2000 but must keep a null pointer
  // and a count of 0.
  from->nUserCapacity = 2000;

  NWOS_Org_Info* copy = NWOS_Org_Info_Dup(from);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->nTitleCapacity, 100);
  EXPECT_EQ(copy->nUserCapacity, 2000);
  ASSERT_EQ(copy->nTitleInfoNum, 2u);
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(copy->ppTitleInfo, &tag));
  // The block is sized by the count of 2, not by the 100 slots of the source. In a copy the
  // capacity is therefore a carried value and does not tell how many slots its block has.
  EXPECT_EQ(tag.size, 2 * sizeof(void*));
  EXPECT_EQ(copy->ppTitleInfo[1]->szId[0], u'b');
  EXPECT_EQ(copy->ppUserInfo, nullptr);
  EXPECT_EQ(copy->nUserInfoNum, 0u);
  NWOS_Org_Info_Free(from);
  NWOS_Org_Info_Free(copy);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// Builds a message with owned members several levels deep. Each call makes the same content in new
// memory, so a second message can stand as the expected value once the first is freed. The caller
// releases the whole tree with one NWOS_SUC_MsgSendInfo_Free.
NWOS_SUC_MsgSendInfo* FullMessage() {
  NWOS_SUC_MsgSendInfo* msg = NWOS_SUC_MsgSendInfo_New(1);
  msg->nAutoReply = 1;
  msg->bFace = 3;
  msg->stFont.nDefaultFont = 9;
  msg->sessionmsg = NWO_str_dup_w(u"hello");
  msg->to_jid = NWO_str_dup_w(u"peer@example");
  msg->toResource = NWO_str_dup_w(u"desk");

  msg->pImageInfo = NWOS_MsgImageInfo_New(1);
  msg->pImageInfo->nImageThumbNum = 2;
  msg->pImageInfo->ppImageThumb = static_cast<NWOS_MsgImageThumb**>(NWO_alloc_ex(2, sizeof(void*)));
  for (int i = 0; i < 2; ++i) {
    NWOS_MsgImageThumb* thumb = NWOS_MsgImageThumb_New(1);
    thumb->pszImageID = NWO_str_dup_w(i ? u"img-2" : u"img-1");
    thumb->pImageBuffer = NWOS_ImageBuffer_New(1);
    // The buffer has no terminator, so the length alone says how many bytes are valid; it has to
    // equal the size allocated and copied, 5 in all three places.
    thumb->pImageBuffer->length = 5;
    thumb->pImageBuffer->pBuffer = static_cast<BYTE*>(NWO_alloc(5));
    std::memcpy(thumb->pImageBuffer->pBuffer, "\x89PNG\x0d", 5);
    msg->pImageInfo->ppImageThumb[i] = thumb;
  }

  msg->pFriendcard = NWOS_Friendcard_New(1);
  msg->pFriendcard->friendcard_count = 1;
  // This member is a block of records and not of pointers, so one New call makes the whole array.
  msg->pFriendcard->friendcards = NWOS_FriendcardItem_New(1);
  NWOS_FriendcardItem& card = msg->pFriendcard->friendcards[0];
  card.jid = NWO_str_dup_w(u"card@example");
  card.photo.pstrType = NWO_str_dup_w(u"jpg");
  card.photo.length = 4;
  card.photo.imageData = static_cast<BYTE*>(NWO_alloc(4));
  std::memcpy(card.photo.imageData, "\xFF\xD8\xFF\xE0", 4);

  msg->pBusinessData = NWOS_BusinessDataInfo_New(1);
  msg->pBusinessData->extra = 4;
  msg->pBusinessData->title = NWO_str_dup_w(u"approval");
  msg->pBusinessData->target_persons = NWOS_TargetPersons_New(1);
  msg->pBusinessData->target_persons->target_person_count = 1;
  // An array of pointers takes two steps: the block of slots, then a record of its own for the
  // slot.
  msg->pBusinessData->target_persons->target_person =
      static_cast<NWOS_TargetPerson**>(NWO_alloc_ex(1, sizeof(void*)));
  msg->pBusinessData->target_persons->target_person[0] = NWOS_TargetPerson_New(1);
  msg->pBusinessData->target_persons->target_person[0]->name = NWO_str_dup_w(u"Ann");
  msg->pBusinessData->url_query_parameter = NWOS_URLQueryPara_New(1);
  msg->pBusinessData->url_query_parameter->local_config = NWOS_LocalConfig_New(1);
  msg->pBusinessData->url_query_parameter->local_config->query_parameter = NWO_str_dup_w(u"q=1");

  msg->pUploadFile = NWOS_UploadFileInfo_New(1);
  msg->pUploadFile->size = 5'000'000'000LL;  // past 32 bits
  msg->pUploadFile->filename = NWO_str_dup_w(u"report.pdf");
  return msg;
}

TEST(SucMsgSendInfo, AFullyFilledMessageSurvivesTheFreeingOfItsSource) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_SUC_MsgSendInfo* source = FullMessage();
  NWOS_SUC_MsgSendInfo* twin = FullMessage();
  NWOS_SUC_MsgSendInfo* copy = NWOS_SUC_MsgSendInfo_Dup(source);
  ASSERT_NE(copy, nullptr);
  // Freed before anything is compared, so memory shared by source and copy would be read after its
  // release. The twin, built separately, supplies the expected content.
  NWOS_SUC_MsgSendInfo_Free(source);

  ExpectSame(*twin, *copy, true);
  EXPECT_EQ(Str(copy->pImageInfo->ppImageThumb[1]->pszImageID), u"img-2");
  EXPECT_EQ(0, std::memcmp(copy->pFriendcard->friendcards[0].photo.imageData, "\xFF\xD8\xFF\xE0", 4));
  // An array of one element is made by New(1), which stamps a count of 1; elements of larger
  // blocks get 2.
  EXPECT_EQ(copy->pFriendcard->friendcards[0].header.refCount, 1);
  EXPECT_EQ(Str(copy->pBusinessData->target_persons->target_person[0]->name), u"Ann");
  EXPECT_EQ(copy->pBusinessData->extra, 4);
  EXPECT_EQ(copy->pUploadFile->size, 5'000'000'000LL);
  NWOS_SUC_MsgSendInfo_Free(copy);
  NWOS_SUC_MsgSendInfo_Free(twin);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(CallbackFucInfo, DupCarriesTheCallbackAndItsUserData) {
  // Static, so that the lambda can reach it without a capture: only a lambda that captures nothing
  // converts to a plain function pointer. The other counter is reached through the data argument
  // instead.
  static int calls = 0;
  int userData = 0;
  NWOS_CallbackFucInfo* info = NWOS_CallbackFucInfo_New(1);
  info->pfnCallback = [](int32_t, int32_t, void*, void*, void*, void* data) {
    ++calls;
    ++*static_cast<int*>(data);
  };
  info->pUserData = &userData;
  NWOS_CallbackFucInfo* copy = NWOS_CallbackFucInfo_Dup(info);
  // The user data is the address of a local variable, which the record does not own. Free must
  // leave it alone, and the copy must hold the same address, so the call below raises that
  // variable to 1.
  NWOS_CallbackFucInfo_Free(info);
  ASSERT_NE(copy, nullptr);
  copy->pfnCallback(1, 0, nullptr, nullptr, nullptr, copy->pUserData);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(userData, 1);
  NWOS_CallbackFucInfo_Free(copy);
}

}  // namespace
}  // namespace recordtest
