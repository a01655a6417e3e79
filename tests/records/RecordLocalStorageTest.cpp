// Records laid out in their holder's own storage: the media records that Mediabridge
// builds on its stack, reports on a task's stack, and the stamped head that the system
// message reader copies into its messages.
#include <gtest/gtest.h>

#include <cstring>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"
#include "records/runtime/LocalRecord.h"

namespace recordtest {
namespace {

using wirelane::records::CopyStamped;
using wirelane::records::LocalRecord;

// As Mediabridge lays a record out: cleared, the type's table from GetVT, its own count.
template <class T> void StampByHand(T& record, int32_t refCount) {
  std::memset(static_cast<void*>(&record), 0, sizeof(T));
  record.header.vt = RecordOps<T>::GetVT();
  record.header.refCount = refCount;
}

template <class T> class StackRecord : public ::testing::Test {};

using StackTypes =
    ::testing::Types<NWOS_Media_AcceptSession, NWOS_Media_TransportInfo, NWOS_Media_StartSessionInfo,
                     NWOS_Media_TerminateSession, NWOS_Media_CFMemberAction, NWOS_Media_OpenRelay,
                     NWOS_Media_ConferenceMember, NWOS_Media_ConferenceMembers, NWOS_Media_Conference,
                     NWOS_Media_CFMemberOffline, NWOS_Media_CFMemberOfflines, NWOS_FT_TransStatus,
                     NWOS_SysMsg_PubInfo>;
TYPED_TEST_SUITE(StackRecord, StackTypes);

TYPED_TEST(StackRecord, StampedByHandPassesCastAndDupsToACountOfOne) {
  using T = TypeParam;
  const size_t live = heapwell::LiveCount("Wirelane");
  for (int32_t refCount : {0, 2}) {
    T record;
    StampByHand(record, refCount);
    Filler filler;
    Fill(record, filler, 0);  // members of this record only, no owned records below
    EXPECT_EQ(RecordOps<T>::Cast(&record), &record);

    T* copy = RecordOps<T>::Dup(&record);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->header.vt, RecordOps<T>::GetVT());
    EXPECT_EQ(copy->header.refCount, 1);
    ExpectSame(record, *copy, true);
    EXPECT_EQ(record.header.refCount, refCount);  // reading it left its header alone
    RecordOps<T>::Free(copy);
    RecordOps<T>::FreeMember(&record);
  }
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TYPED_TEST(StackRecord, LocalRecordSurvivesAStrayReferencePair) {
  using T = TypeParam;
  const size_t live = heapwell::LiveCount("Wirelane");
  {
    LocalRecord<T> record;
    EXPECT_EQ(record->header.vt, RecordOps<T>::GetVT());
    EXPECT_EQ(record->header.refCount, 2);
    Filler filler;
    Fill(*record, filler, 1);
    const NWOS_VT* table = record->header.vt;
    EXPECT_EQ(table->AddRef(record.get()), 3);
    EXPECT_EQ(table->Release(record.get()), 2);
    EXPECT_EQ(table->Release(record.get()), 1);  // even a stray Release stops short of 0
    EXPECT_EQ(table->AddRef(record.get()), 2);
    EXPECT_EQ(RecordOps<T>::Cast(record.get()), record.get());
  }  // FreeMember releases what the filled members own
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// Mediabridge's conference service tells of new members with an action whose list and
// items all live on its stack; the operation keeps a heap duplicate of its own.
TEST(StackRecord, ConferenceActionBuiltOnTheStackIsDuplicatedWhole) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_Media_ConferenceMember items[2];
  NWOS_Media_ConferenceMembers members;
  NWOS_Media_CFMemberAction action;
  StampByHand(items[0], 2);
  StampByHand(items[1], 2);
  StampByHand(members, 0);
  StampByHand(action, 0);
  std::u16string(u"a@example").copy(items[0].szJid, 99);
  items[0].wId = 1;
  std::u16string(u"b@example").copy(items[1].szJid, 99);
  items[1].wId = 0xFFFF;
  members.nItemsNum = 2;
  members.pItems = items;
  std::u16string(u"conf-7").copy(action.szSid, 99);
  action.wSenderType = 1;
  action.nAction = 4;
  action.pMembers = &members;

  NWOS_Media_CFMemberAction* kept = NWOS_Media_CFMemberAction_Dup(&action);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->pMembers, nullptr);
  EXPECT_NE(kept->pMembers, &members);
  ASSERT_EQ(kept->pMembers->nItemsNum, 2u);
  EXPECT_NE(kept->pMembers->pItems, items);
  EXPECT_EQ(Str(kept->pMembers->pItems[1].szJid), u"b@example");
  EXPECT_EQ(kept->pMembers->pItems[1].wId, 0xFFFF);
  EXPECT_EQ(kept->pInviteUsers, nullptr);
  EXPECT_EQ(kept->pOfflines, nullptr);
  EXPECT_EQ(Str(kept->szSid), u"conf-7");
  NWOS_Media_CFMemberAction_Free(kept);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(StampedHead, CarriesItsStampIntoTheMessageButNotIntoCopies) {
  const size_t live = heapwell::LiveCount("Wirelane");
  LocalRecord<NWOS_SysMsg_PubInfo> head;
  head->llStamp = 1700000000;
  std::u16string(u"mid-42").copy(head->szMid, 127);

  NWOS_SysMsg_General* message = NWOS_SysMsg_General_New(1);
  CopyStamped(&message->stPubInfo, head.get());
  EXPECT_EQ(message->stPubInfo.header.vt, NWOS_SysMsg_PubInfo_GetVT());
  EXPECT_EQ(message->stPubInfo.header.refCount, 2);
  EXPECT_EQ(NWOS_SysMsg_PubInfo_Cast(&message->stPubInfo), &message->stPubInfo);
  EXPECT_EQ(message->stPubInfo.llStamp, 1700000000);
  EXPECT_EQ(Str(message->stPubInfo.szMid), u"mid-42");
  message->nPayloadsNum = 1;
  message->pPayloads = NWOS_SysMsg_GeneralPayload_New(2);  // one more than counted, as read
  message->pPayloads[0].pszLang = NWO_str_dup_w(u"en");

  NWOS_SysMsg_General* copy = NWOS_SysMsg_General_Dup(message);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->stPubInfo.header.vt, nullptr);
  EXPECT_EQ(copy->stPubInfo.header.refCount, 0);
  EXPECT_EQ(NWOS_SysMsg_PubInfo_Cast(&copy->stPubInfo), nullptr);
  EXPECT_EQ(copy->stPubInfo.llStamp, 1700000000);
  EXPECT_EQ(Str(copy->pPayloads[0].pszLang), u"en");

  NWOS_SysMsg_General_Free(message);  // the stamped head is released as embedded, not as a block
  NWOS_SysMsg_General_Free(copy);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(StampedHead, NullArgumentsCopyNothing) {
  LocalRecord<NWOS_SysMsg_PubInfo> head;
  head->llStamp = 5;
  CopyStamped<NWOS_SysMsg_PubInfo>(nullptr, head.get());
  CopyStamped<NWOS_SysMsg_PubInfo>(head.get(), nullptr);
  EXPECT_EQ(head->llStamp, 5);
  EXPECT_EQ(head->header.refCount, 2);
}

}  // namespace
}  // namespace recordtest
