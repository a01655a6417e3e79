// The rules every record type shares, each checked on a few representative types.
#include <gtest/gtest.h>

#include <optional>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"

namespace recordtest {
namespace {

// Checks the life cycle that the record types share, then how Copy treats each kind of member. The
// typed suite runs its rules on five types through RecordOps and RecordInfo, while the later tests
// call the named functions on types picked for one kind of member. Two shared stores serve as
// witnesses: journo's recent lines, which are cleared before an operation so that a match stems
// from it, and heapwell's live blocks. FindLog needs the whole text to match and returns a copy of
// the first such line, or nothing.
std::optional<journo::Line> FindLog(const std::string& text) {
  for (const journo::Line& line : journo::RecentLines())
    if (line.text == text) return line;
  return std::nullopt;
}

// Runs one operation with its first allocation failing, the log cleared before.
template <class F> void WithFailingAllocation(F operation) {
  journo::ClearRecent();
  // Records that the operation needs must exist before this point, or making them would use up the
  // failure. The reset to 0 below disarms a failure that the operation never reached.
  heapwell::FailNextAllocations(1);
  operation();
  heapwell::FailNextAllocations(0);
}

// A type with only inline members, one with arrays, texts and an embedded record, a
// friend type, and one with a text array.
template <class T> class EveryRule : public ::testing::Test {};
using Representatives =
    ::testing::Types<NWOS_ProxyInfo, NWOS_MainControlResult, NWOS_FriendUsers, NWOS_EicmsVerInfo, NWOS_SUC_MsgSendInfo>;
TYPED_TEST_SUITE(EveryRule, Representatives);

TYPED_TEST(EveryRule, NewStampsEveryRecordAndClearsTheRest) {
  using Ops = RecordOps<TypeParam>;
  TypeParam* one = Ops::New(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->header.vt, Ops::GetVT());
  EXPECT_EQ(one->header.refCount, 1);
  TypeParam blank{};
  // The header is skipped on both sides, because New stamps it while the blank record has no table
  // and a count of 0.
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<char*>(one) + sizeof(NWOS_Header),
                           reinterpret_cast<char*>(&blank) + sizeof(NWOS_Header), sizeof(TypeParam) - sizeof(NWOS_Header)));
  Ops::Free(one);

  TypeParam* three = Ops::New(3);
  ASSERT_NE(three, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i].header.vt, Ops::GetVT());
    // Elements of a block of several start at 2, a single record at 1. One Release on an element
    // therefore ends at 1 and does not try to destroy something in the middle of a block.
    EXPECT_EQ(three[i].header.refCount, 2);
  }
  // Fresh elements own nothing, so the block can go straight back to the allocator without
  // releasing members first.
  NWO_free(three);
}

TYPED_TEST(EveryRule, NewOfNothingOrOfTooMuchAllocatesNothing) {
  using Ops = RecordOps<TypeParam>;
  const size_t live = heapwell::LiveCount();
  journo::ClearRecent();
  EXPECT_EQ(Ops::New(0), nullptr);
  EXPECT_EQ(Ops::New(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(heapwell::LiveCount(), live);
  EXPECT_TRUE(FindLog(std::string(RecordInfo<TypeParam>::kName) + "_New"));
}

TYPED_TEST(EveryRule, ReallocRestampsAsNewDoes) {
  using Ops = RecordOps<TypeParam>;
  journo::ClearRecent();
  // The arguments are the block, its present count and the wanted count; null with 0 acts as
  // New(2).
  TypeParam* block = Ops::Realloc(nullptr, 0, 2);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(block[i].header.refCount, 2);

  block = Ops::Realloc(block, 2, 3);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[2].header.vt, Ops::GetVT());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(block[i].header.refCount, 2);

  block = Ops::Realloc(block, 3, 1);
  ASSERT_NE(block, nullptr);
  // Cut from three to one, the element left is stamped as a single record again, from 2 down to 1.
  // The shrink is logged but still carried out, and the log text names the new count first and
  // then the old.
  EXPECT_EQ(block[0].header.refCount, 1);
  const auto shrink = FindLog("ct <= cd : ct = 1  3");
  ASSERT_TRUE(shrink);
  EXPECT_EQ(shrink->function, std::string(RecordInfo<TypeParam>::kName) + "_Realloc");

  heapwell::FailNextAllocations(1);
  // The result is kept out of the variable, as the old block still has to be freed. Success would
  // have stamped 2 on four elements, so the count of 1 below shows that the old block is not
  // restamped when the allocation fails.
  EXPECT_EQ(Ops::Realloc(block, 1, 4), nullptr);
  heapwell::FailNextAllocations(0);
  EXPECT_TRUE(FindLog("Failed realloc"));
  EXPECT_EQ(block[0].header.refCount, 1);  // the old block is still there
  NWO_free(block);
}

TYPED_TEST(EveryRule, ZeroClearsAndStampsWhateverTheSecondArgument) {
  using Ops = RecordOps<TypeParam>;
  for (uint32_t ignored : {0u, 1u, 0xFFFFFFFFu}) {
    TypeParam record;
    // Garbage in each byte, so that a member Zero failed to clear would not pass for an empty one.
    std::memset(static_cast<void*>(&record), 0x5A, sizeof record);
    EXPECT_EQ(Ops::Zero(&record, ignored), &record);
    EXPECT_EQ(record.header.vt, Ops::GetVT());
    // The stamp is 2 although the record stands alone: it lives in the caller's storage, and a
    // stray Release must not reach 0 and free it.
    EXPECT_EQ(record.header.refCount, 2);
    ExpectOwnsNothing(record);
    EXPECT_EQ(Ops::Cast(&record), &record);
  }
  EXPECT_EQ(Ops::Zero(nullptr, 0), nullptr);
}

TYPED_TEST(EveryRule, CastKnowsItsOwnTypeOnly) {
  using Ops = RecordOps<TypeParam>;
  TypeParam* own = Ops::New(1);
  NWOS_String* other = NWOS_String_New(1);
  NWOS_StartLoginInfo* container = NWOS_StartLoginInfo_New(1);
  EXPECT_EQ(Ops::Cast(own), own);
  // Cast goes by the table stamped in the header, so a live record of another type gives null.
  EXPECT_EQ(Ops::Cast(other), nullptr);
  EXPECT_EQ(Ops::Cast(&container->stAccount), nullptr);  // embedded: no table
  EXPECT_EQ(Ops::Cast(nullptr), nullptr);
  Ops::Free(own);
  NWOS_String_Free(other);
  NWOS_StartLoginInfo_Free(container);
}

TYPED_TEST(EveryRule, ReleaseToZeroDestroysAndTheTableSlotsWork) {
  const size_t live = heapwell::LiveCount("Wirelane");
  TypeParam* record = Filled<TypeParam>(2);
  const NWOS_VT* vt = record->header.vt;

  auto* clone = static_cast<TypeParam*>(vt->Clone(record));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->header.refCount, 1);
  ExpectSame(*record, *clone, true);
  EXPECT_EQ(vt->Reserved1(record), 0);
  EXPECT_EQ(vt->Reserved2(record), 0);

  // AddRef and Release return the new count, which runs 1, 2, 1, 0 here. The record must not be
  // touched after the 0.
  EXPECT_EQ(vt->AddRef(record), 2);
  EXPECT_EQ(vt->Release(record), 1);
  EXPECT_EQ(vt->Release(record), 0);  // destroyed
  EXPECT_EQ(vt->Release(clone), 0);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TYPED_TEST(EveryRule, FreeIgnoresTheCountAndFreeMemberLeavesAReusableRecord) {
  using Ops = RecordOps<TypeParam>;
  const size_t live = heapwell::LiveCount("Wirelane");
  TypeParam* record = Filled<TypeParam>(2);
  Ops::FreeMember(record);
  ExpectOwnsNothing(*record);
  EXPECT_EQ(record->header.refCount, 1);
  Filler filler;
  // Fill overwrites owned pointers without releasing what they held, so it depends on FreeMember
  // having emptied them.
  Fill(*record, filler, 2);  // filled anew
  // With a count of 5 a Release would only go down to 4; Free destroys the record all the same.
  record->header.refCount = 5;
  Ops::Free(record);
  Ops::Free(nullptr);
  Ops::FreeMember(nullptr);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TYPED_TEST(EveryRule, NullArgumentsAreLoggedWithTheOperationsName) {
  using Ops = RecordOps<TypeParam>;
  using I = RecordInfo<TypeParam>;
  TypeParam* record = Ops::New(1);
  journo::ClearRecent();
  EXPECT_EQ(Ops::Dup(nullptr), nullptr);
  EXPECT_TRUE(journo::RecentLines().empty());  // Dup of null says nothing

  Ops::Copy(nullptr, record);
  Ops::Copy(record, nullptr);
  for (const char* text : {"Dest parameter is null", "Src parameter is null"}) {
    const auto line = FindLog(text);
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->module, "Wirelane");
    EXPECT_EQ(line->file, I::kSource);
    // A null argument is reported at the type's end line, whereas a failed New inside Dup is
    // reported at its begin line.
    EXPECT_EQ(line->line, I::kEndLine);
    EXPECT_EQ(line->function, std::string(I::kName) + "_Copy");
    EXPECT_EQ(line->trace, "nontrace");
    EXPECT_EQ(line->category, "unkown_error");
    EXPECT_EQ(line->level, 0);
  }
  Ops::Free(record);
}

TYPED_TEST(EveryRule, DupLogsWhenNewFails) {
  using Ops = RecordOps<TypeParam>;
  using I = RecordInfo<TypeParam>;
  TypeParam* record = Ops::New(1);
  // Dup gets its record from New, so a single failed allocation leaves two log lines, one under
  // each operation's name.
  WithFailingAllocation([&] { EXPECT_EQ(Ops::Dup(record), nullptr); });
  const auto newFailed = FindLog(std::string(I::kName) + "_New");
  const auto dupFailed = FindLog("NWOS New failed");
  ASSERT_TRUE(newFailed);
  ASSERT_TRUE(dupFailed);
  EXPECT_EQ(dupFailed->function, std::string(I::kName) + "_Dup");
  EXPECT_EQ(dupFailed->line, I::kBeginLine);
  Ops::Free(record);
}

TEST(FriendTypes, LogUnderTheirOwnHeader) {
  journo::ClearRecent();
  NWOS_FriendVCard_Copy(nullptr, nullptr);
  NWOS_String_Copy(nullptr, nullptr);
  const auto lines = journo::RecentLines();
  ASSERT_EQ(lines.size(), 2u);  // one line each: a null destination ends the call
  EXPECT_EQ(lines[0].file, "NWO_Struct_Body_Friends");
  EXPECT_EQ(lines[1].file, "NWO_Struct_Body");
}

// ---- Copy, kind by kind ---------------------------------------------------------

TEST(CopyRules, InlineTextsAreCopiedOnlyWhenTheSourceHasOne) {
  NWOS_VUVServer* to = NWOS_VUVServer_New(1);
  NWOS_VUVServer* from = NWOS_VUVServer_New(1);
  std::u16string host = u"kept.example";
  // The terminator is copied too: "kept.example" has 12 units, so 13 * 2 = 26 bytes.
  std::memcpy(to->stTcp.szHost, host.c_str(), (host.size() + 1) * 2);
  to->stTcp.wPort = 1;
  from->stTcp.wPort = 5222;
  from->stTcp.nProto = 1;
  // A source filled to capacity arrives whole and terminated.
  const auto full = Pattern<WCHAR>(511, 3);
  // 511 letters and the terminator make 512 units. One unit too few in Copy would lose the end of
  // the text.
  std::memcpy(from->stHttp.szHost, full.c_str(), 512 * 2);

  NWOS_VUVServer_Copy(to, from);
  EXPECT_EQ(Str(to->stTcp.szHost), host);  // empty source: kept
  EXPECT_EQ(to->stTcp.wPort, 5222);        // values always
  EXPECT_EQ(to->stTcp.nProto, 1);
  EXPECT_EQ(Str(to->stHttp.szHost), full);
  NWOS_VUVServer_Free(to);
  NWOS_VUVServer_Free(from);
}

TEST(CopyRules, AnsiTextsFollowTheSameRule) {
  // Cleared records on the stack, with no table and a count of 0: Copy works on the members and
  // does not need a stamped header.
  NWOS_ControlInfo to{}, from{};
  std::strcpy(to.szData, "kept");
  std::strcpy(to.szShortData, "replaced");
  std::strcpy(from.szShortData, "new");
  NWOS_ControlInfo_Copy(&to, &from);
  EXPECT_STREQ(to.szData, "kept");
  EXPECT_STREQ(to.szShortData, "new");
}

TEST(CopyRules, OwnedTextsAreDuplicatedAndANullSourceKeepsTheDestinations) {
  NWOS_DNSInfo* to = NWOS_DNSInfo_New(1);
  NWOS_DNSInfo* from = NWOS_DNSInfo_New(1);
  // Each record holds the text the other lacks, so one Copy shows both outcomes: the domain
  // arrives and the ip stays.
  to->ip = NWO_str_dup_w(u"10.0.0.1");
  from->domain = NWO_str_dup_w(u"a.example");
  NWOS_DNSInfo_Copy(to, from);
  ASSERT_NE(to->domain, nullptr);
  EXPECT_NE(to->domain, from->domain);
  EXPECT_EQ(Str(to->domain), u"a.example");
  EXPECT_EQ(Str(to->ip), u"10.0.0.1");
  NWOS_DNSInfo_Free(from);
  EXPECT_EQ(Str(to->domain), u"a.example");
  NWOS_DNSInfo_Free(to);
}

TEST(CopyRules, ANullOwnedRecordInTheSourceEmptiesTheDestinationsPointer) {
  NWOS_LoginRes* to = NWOS_LoginRes_New(1);
  NWOS_LoginRes* from = NWOS_LoginRes_New(1);
  NWOS_VUVServer* held = NWOS_VUVServer_New(1);
  to->pVUVServer = held;
  // A null record in the source clears the destination, unlike a null text, which keeps it. The
  // local pointer is then the only way left to release the old server.
  NWOS_LoginRes_Copy(to, from);
  EXPECT_EQ(to->pVUVServer, nullptr);  // not released: Copy expects empty destinations
  NWOS_VUVServer_Free(held);
  NWOS_LoginRes_Free(to);
  NWOS_LoginRes_Free(from);
}

// Makes a result whose count and service block agree, with one element for each host and a
// duplicate of each text. With no hosts, New(0) gives null and the count is 0, which still fits.
// The caller frees the result.
NWOS_MainControlResult* ResultWithServices(std::initializer_list<const char16_t*> hosts) {
  NWOS_MainControlResult* result = NWOS_MainControlResult_New(1);
  result->nServicesNum = static_cast<uint32_t>(hosts.size());
  result->pServices = NWOS_ServiceInfo_New(result->nServicesNum);
  int i = 0;
  for (const char16_t* host : hosts) result->pServices[i++].cHost = NWO_str_dup_w(host);
  return result;
}

TEST(CopyRules, ArraysOfEqualCountAreCopiedInPlaceOtherwiseReplaced) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_MainControlResult* from = ResultWithServices({u"one", u"two"});
  NWOS_MainControlResult* to = ResultWithServices({u"old1", u"old2", u"old3"});
  NWOS_MainControlResult_Copy(to, from);  // counts differ: old elements released, new block
  ASSERT_EQ(to->nServicesNum, 2u);
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(to->pServices, &tag));
  EXPECT_EQ(tag.size, 2 * sizeof(NWOS_ServiceInfo));
  EXPECT_EQ(Str(to->pServices[1].cHost), u"two");
  EXPECT_EQ(to->pServices[0].header.refCount, 2);

  NWOS_ServiceInfo* kept = to->pServices;
  // With equal counts the elements themselves are the destinations, and Copy expects those to be
  // empty. Releasing their texts by hand first keeps the live count even at the end.
  NWOS_ServiceInfo_FreeMember(&to->pServices[0]);
  NWOS_ServiceInfo_FreeMember(&to->pServices[1]);
  NWOS_MainControlResult_Copy(to, from);  // equal counts: the same block, filled again
  EXPECT_EQ(to->pServices, kept);
  EXPECT_EQ(Str(to->pServices[0].cHost), u"one");

  NWOS_MainControlResult* empty = NWOS_MainControlResult_New(1);
  NWOS_MainControlResult_Copy(to, empty);  // to no elements: nothing left behind
  EXPECT_EQ(to->pServices, nullptr);
  EXPECT_EQ(to->nServicesNum, 0u);
  NWOS_MainControlResult_Free(empty);
  NWOS_MainControlResult_Free(to);
  NWOS_MainControlResult_Free(from);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(CopyRules, AnArrayThatCannotBeMadeStaysEmptyAndTheRestIsCopied) {
  NWOS_MainControlResult* from = ResultWithServices({u"one"});
  from->locator = NWO_str_dup_w(u"locator");
  NWOS_MainControlResult* to = NWOS_MainControlResult_New(1);
  // Both records are made beforehand, so the failure hits the service block, the first thing Copy
  // allocates here. The locator comes after it and succeeds.
  WithFailingAllocation([&] { NWOS_MainControlResult_Copy(to, from); });
  EXPECT_EQ(to->pServices, nullptr);
  // Count and pointer have to fall together: a count of 1 beside a null block would send a later
  // walk over the elements through null.
  EXPECT_EQ(to->nServicesNum, 0u);
  EXPECT_EQ(Str(to->locator), u"locator");
  EXPECT_TRUE(FindLog("NWOS_ServiceInfo_New"));
  NWOS_MainControlResult_Free(to);
  NWOS_MainControlResult_Free(from);
}

TEST(CopyRules, PointerArraysAreDuplicatedSlotBySlot) {
  NWOS_TargetPersons* from = NWOS_TargetPersons_New(1);
  from->target_person_count = 2;
  from->target_person = static_cast<NWOS_TargetPerson**>(NWO_alloc_ex(2, sizeof(void*)));
  // Slot 0 stays null from the cleared block. The duplicate has to keep the gap, so that the
  // second person is still at index 1.
  from->target_person[1] = NWOS_TargetPerson_New(1);
  from->target_person[1]->jid = NWO_str_dup_w(u"b@example");
  NWOS_TargetPersons* to = NWOS_TargetPersons_Dup(from);
  ASSERT_EQ(to->target_person_count, 2u);
  EXPECT_EQ(to->target_person[0], nullptr);
  ASSERT_NE(to->target_person[1], nullptr);
  EXPECT_NE(to->target_person[1], from->target_person[1]);
  // Each slot holds a record made on its own, hence a count of 1 and not the 2 of array elements.
  EXPECT_EQ(to->target_person[1]->header.refCount, 1);
  NWOS_TargetPersons_Free(from);
  EXPECT_EQ(Str(to->target_person[1]->jid), u"b@example");
  NWOS_TargetPersons_Free(to);
}

TEST(CopyRules, ByteBlocksAreReplacedAndAnEmptySourceEmptiesTheDestination) {
  NWOS_ImageBuffer* from = NWOS_ImageBuffer_New(1);
  NWOS_ImageBuffer* to = NWOS_ImageBuffer_New(1);
  to->pBuffer = static_cast<BYTE*>(NWO_alloc(3));
  to->length = 3;
  // The source has no buffer and a length of 0. Here that empties the destination, whereas an
  // empty text would have left it as it was.
  NWOS_ImageBuffer_Copy(to, from);
  EXPECT_EQ(to->pBuffer, nullptr);
  EXPECT_EQ(to->length, 0u);

  from->pBuffer = static_cast<BYTE*>(NWO_alloc(4));
  std::memcpy(from->pBuffer, "\x01\x02\x03\x04", 4);
  from->length = 4;
  NWOS_ImageBuffer_Copy(to, from);
  ASSERT_EQ(to->length, 4u);
  EXPECT_NE(to->pBuffer, from->pBuffer);
  EXPECT_EQ(0, std::memcmp(to->pBuffer, "\x01\x02\x03\x04", 4));

  // The block cannot be had: the member stays empty.
  WithFailingAllocation([&] { NWOS_ImageBuffer_Copy(to, from); });
  EXPECT_EQ(to->pBuffer, nullptr);
  EXPECT_EQ(to->length, 0u);
  const auto failed = FindLog("Memory alloc failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->function, "NWOS_ImageBuffer_Copy");
  // The line logged belongs to the member, so it lies strictly between the type's begin and end
  // lines.
  EXPECT_GT(failed->line, RecordInfo<NWOS_ImageBuffer>::kBeginLine);
  EXPECT_LT(failed->line, RecordInfo<NWOS_ImageBuffer>::kEndLine);
  NWOS_ImageBuffer_Free(to);
  NWOS_ImageBuffer_Free(from);
}

TEST(CopyRules, AFailedOwnedTextDuplicateLeavesTheMemberEmpty) {
  NWOS_DNSInfo* from = NWOS_DNSInfo_New(1);
  from->domain = NWO_str_dup_w(u"a.example");
  from->ip = NWO_str_dup_w(u"10.0.0.1");
  NWOS_DNSInfo* to = NWOS_DNSInfo_New(1);
  // Only the first allocation fails, and that is the domain's. The ip after it is duplicated as
  // usual, so one lost text does not end the copy.
  WithFailingAllocation([&] { NWOS_DNSInfo_Copy(to, from); });
  EXPECT_EQ(to->domain, nullptr);
  EXPECT_EQ(Str(to->ip), u"10.0.0.1");
  EXPECT_TRUE(FindLog("Memory alloc failed"));
  NWOS_DNSInfo_Free(to);
  NWOS_DNSInfo_Free(from);
}

TEST(CopyRules, CopyOntoItselfChangesNothing) {
  NWOS_ImageBuffer2* record = Filled<NWOS_ImageBuffer2>(2);
  // Filled with the same default seed gives the same content in separate memory, so the twin shows
  // what the record held before the copy.
  NWOS_ImageBuffer2* twin = Filled<NWOS_ImageBuffer2>(2);
  NWOS_ImageBuffer2_Copy(record, record);
  ExpectSame(*twin, *record, true);
  NWOS_ImageBuffer2_Free(record);
  NWOS_ImageBuffer2_Free(twin);
}

TEST(StringRecord, WithStringHoldsItsOwnDuplicate) {
  const char16_t text[] = u"payload";
  NWOS_String* record = NWOS_String_WithString(text);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->header.refCount, 1);
  EXPECT_EQ(NWOS_String_Cast(record), record);
  EXPECT_NE(record->string, text);
  EXPECT_EQ(Str(record->string), u"payload");
  NWOS_String_Free(record);
  // A null text gives no record at all, not a record with a null string.
  EXPECT_EQ(NWOS_String_WithString(nullptr), nullptr);
}

}  // namespace
}  // namespace recordtest
