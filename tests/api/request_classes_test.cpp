// The catalogue of request classes: its shape, the classes written out by hand agreeing
// with it, the timeouts as a pending request lives them, and the inputs it allows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "stanza/RequestClasses.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "core/util/NetClock.h"
#include "win32/clock.h"

namespace wirelane {
namespace {

// Holds the table of request classes to its own rules and then compares real request objects with
// it. The table is indexed by name here, and BasesOf climbs that index to tell which family a
// class belongs to, which decides the timeout expected of it. Further tests tie the table of
// inputs to the classes, and static_asserts check at compile time which inputs a request may take.
// The last ones work on live requests: how long they stay alive and how their ids run. Rows with
// the same name would merge in this map, so duplicates are looked for in the array itself.
std::map<std::string, RequestClassInfo> ClassesByName() {
  std::map<std::string, RequestClassInfo> classes;
  for (int32_t i = 0; i < kRequestClassCount; ++i) classes[kRequestClasses[i].name] = kRequestClasses[i];
  return classes;
}

// The chain of bases of a class up to CRequest.
std::set<std::string> BasesOf(const std::string& name, const std::map<std::string, RequestClassInfo>& classes) {
  // The class itself is not in the result, only what stands above it, so callers that mean a whole
  // family also compare the name of its head.
  std::set<std::string> bases;
  std::string at = name;
  // Ends because each chain leads to CRequest; a base that is not listed makes at() throw instead
  // of looping.
  while (at != "CRequest") {
    at = classes.at(at).base;
    bases.insert(at);
  }
  return bases;
}

TEST(RequestCatalogue, EightyNineClassesEachOnAKnownBaseListedBeforeIt) {
  EXPECT_EQ(kRequestClassCount, 89);
  // CRequest is the root and has no row of its own, so it is put in by hand.
  std::set<std::string> seen{"CRequest"};
  for (int32_t i = 0; i < kRequestClassCount; ++i) {
    const RequestClassInfo& c = kRequestClasses[i];
    // The base is looked up before the class itself is added, so a class that names itself or a
    // later row as its base fails. This rules out cycles, on which BasesOf would never end.
    EXPECT_TRUE(seen.count(c.base)) << c.name << " on " << c.base;
    EXPECT_TRUE(seen.insert(c.name).second) << "listed twice: " << c.name;
  }
  const auto classes = ClassesByName();
  // Counts the classes directly on CRequest, leaving out the family heads CIqResult and CIqMedia.
  // The number changes when a class moves to another base, even if the total stays at 89.
  int32_t onRequest = 0;
  for (const auto& [name, info] : classes)
    if (std::string(info.base) == "CRequest" && name != "CIqResult" && name != "CIqMedia") ++onRequest;
  EXPECT_EQ(onRequest, 59);
}

TEST(RequestCatalogue, TimeoutsFollowTheFamilies) {
  const auto classes = ClassesByName();
  for (const auto& [name, info] : classes) {
    const std::set<std::string> bases = BasesOf(name, classes);
    // The order of the branches matters: CIqMediaStartSession has 300 seconds and must be picked
    // out before the CIqMedia family, which is held to 60.
    if (name == "CIqGroup" || bases.count("CIqGroup")) {
      EXPECT_EQ(info.timeoutSeconds, 300) << name;
    } else if (name == "CIqMediaStartSession") {
      EXPECT_EQ(info.timeoutSeconds, 300) << name;
    } else if (name == "CIqMedia" || bases.count("CIqMedia")) {
      EXPECT_EQ(info.timeoutSeconds, 60) << name;
    } else if (name == "CIqHttpSign" || name == "CIqWSSign") {
      EXPECT_EQ(info.timeoutSeconds, 20) << name;
    } else {
      // The remaining classes follow no family rule, so any of three values passes here; the ones
      // that must have a certain value are named below.
      EXPECT_TRUE(info.timeoutSeconds == 120 || info.timeoutSeconds == 300 || info.timeoutSeconds == 60) << name;
    }
  }
  // The long polls and the custom contact groups.
  for (const char* name : {"CIqGetAllOrgInfo", "CIqQueryRoomList", "CIqMUCCheckNewMsg", "CIqGetOfflineMsgList"})
    EXPECT_EQ(classes.at(name).timeoutSeconds, 300) << name;
  for (const char* name : {"CIqGetAllUdf", "CIqGetUdfByGroupID"}) EXPECT_EQ(classes.at(name).timeoutSeconds, 60) << name;
}

TEST(RequestCatalogue, EveryInputRowNamesAListedClassAndAKindItCanHave) {
  const auto classes = ClassesByName();
  std::set<std::string> classesWithInputs;
  for (int32_t i = 0; i < kRequestInputCount; ++i) {
    const RequestInputInfo& row = kRequestInputs[i];
    ASSERT_TRUE(classes.count(row.className)) << row.creator;
    classesWithInputs.insert(row.className);
    const RequestClassInfo& c = classes.at(row.className);
    // A class marked kKindGiven gets its kind from the maker, so its rows may differ in kind; with
    // a fixed kind, the row must repeat it.
    if (c.kind != kKindGiven) {
      EXPECT_EQ(row.kind, c.kind) << row.creator;
    }
    // Every kind is named, but for the group-administrator query.
    if (row.kind != 210) {
      EXPECT_STRNE(NWO_GetMessageName(row.kind), "Unknown message") << row.creator;
    }
    const std::string carrier = row.carrier;
    EXPECT_TRUE(carrier == "NoInput" || carrier.rfind("CParam_", 0) == 0) << row.creator;
  }
  // Every class is made by someone.
  for (const auto& [name, info] : classes) EXPECT_TRUE(classesWithInputs.count(name)) << name;
}

// The compile-time check that request makers rely on.
static_assert(RequestTakesInput<CIqGetvCard, CParam_WString>(VCARD_GETVCARD));
// A wrong input type for a request is refused when compiling, so a maker cannot pair a vCard query
// with a number.
static_assert(!RequestTakesInput<CIqGetvCard, CParam_Int>(VCARD_GETVCARD));
static_assert(RequestTakesInput<CIqSendMsgMulti, CParam_BRTMsgSendPart>(MSG_MULTI_SENDGROUP));
// The same class and carrier as above but another kind: the check is on the three together, not on
// the class alone.
static_assert(!RequestTakesInput<CIqSendMsgMulti, CParam_BRTMsgSendPart>(MSG_MULTI_SENDCOMPANY));
// One kind may allow more than one carrier, as this line and the next show.
static_assert(RequestTakesInput<CIqGetCloudMessageToken, CParam_NWOS_GetToken>(GETCLOUDMESSAGETOKEN));
static_assert(RequestTakesInput<CIqGetCloudMessageToken, CParam_NWOS_GetCloundMsgToken>(GETCLOUDMESSAGETOKEN));
static_assert(RequestTakesInput<CIqGSGetGroupMember, CParam_NWOS_String>(210));
static_assert(RequestTakesInput<CIqSync, NoInput>(SYNC_QUERYUPDATE));
static_assert(!RequestTakesInput<CIqGetAllCfgInfo, CParam_Int>(CONF_ALLCONFIGURE));

// Builds a real request and compares it with its row. The pack is empty for classes with a fixed
// kind; for the others it carries the kind, which is then not compared, since the row has none to
// offer.
template <class Request, class... Kind> void CheckAgainstCatalogue(const char* name, Kind... kind) {
  const RequestClassInfo info = ClassesByName().at(name);
  TestProc proc;
  Request request(&proc, kind...);
  if (info.kind != kKindGiven) {
    EXPECT_EQ(request.kind, info.kind) << name;
  }
  EXPECT_EQ(request.timeoutSeconds, info.timeoutSeconds) << name;
  EXPECT_EQ(request.owner, &proc) << name;
}

TEST(RequestCatalogue, ClassesWrittenByHandAgreeWithTheCatalogue) {
  CheckAgainstCatalogue<CIqResult>("CIqResult", int32_t{PUSH_NOTIFY_MSG});
  CheckAgainstCatalogue<CIqGroup>("CIqGroup", int32_t{GS_EXITGROUP});
  CheckAgainstCatalogue<CIqAuth>("CIqAuth");
  CheckAgainstCatalogue<CIqResBind>("CIqResBind");
  CheckAgainstCatalogue<CIqHttpSign>("CIqHttpSign");
  CheckAgainstCatalogue<CIqWSSign>("CIqWSSign");
  CheckAgainstCatalogue<CIqSyncSetPswd>("CIqSyncSetPswd");
  CheckAgainstCatalogue<CIqKickUser>("CIqKickUser");
}

TEST(RequestCatalogue, ARequestStaysAliveForItsTimeoutAndNoLonger) {
  TestProc proc;
  struct Case {
    std::unique_ptr<CRequest> request;
    uint64_t seconds;
  };
  Case cases[] = {
      {std::make_unique<CIqGroup>(&proc, GS_EXITGROUP), 300},
      {std::make_unique<CNonRequest>(&proc, ME_JOINROOM), 120},
      {std::make_unique<CIqHttpSign>(&proc), 20},
      {std::make_unique<CIqResult>(&proc, OFFLINE_DELALLMSG), 120},
  };
  // The virtual clock starts far past every timeout: the real one may be younger than the
  // longest of them on a machine that has just started, and a tick before it wraps.
  qv::clock::UseVirtual();
  for (Case& c : cases) {
    // Made a little less, then a little more, than its timeout ago.
    const uint64_t now = NetNowMs();
    // With 300 seconds the request is made to look 290 seconds old and must be alive; at 301 it
    // must not be. For 20 seconds the ages are 10 and 21.
    c.request->createTick = now - (c.seconds - 10) * 1000;
    EXPECT_TRUE(c.request->IsAlive()) << c.seconds;
    c.request->createTick = now - (c.seconds + 1) * 1000;
    EXPECT_FALSE(c.request->IsAlive()) << c.seconds;
  }
  // The switch is not bound to this function's scope, so it must be undone by hand before other
  // tests use the clock.
  qv::clock::UseReal();
}

// Even an answer of type result leaves the placeholder unfinished, because it is completed from
// outside by its id and not by reading an iq.
TEST(RequestCatalogue, ThePlaceholderOfRoomStanzasReadsNothing) {
  TestProc proc;
  CNonRequest request(&proc, GC_CREATETEMPROOM);
  EXPECT_EQ(request.kind, GC_CREATETEMPROOM);
  ParsedStanza answer("<iq type='result'/>");
  request.IqResult(answer.node(), &proc);
  EXPECT_FALSE(request.done);
  EXPECT_EQ(request.result, nullptr);
}

// Three different classes draw on one counter. Tests that foretell the id of the next call depend
// on this.
TEST(RequestCatalogue, RequestsMadeOneAfterAnotherHaveConsecutiveIds) {
  TestProc proc;
  CNonRequest first(&proc, ME_JOINROOM);
  CIqAuth second(&proc);
  CIqGroup third(&proc, GS_JOIN);
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(third.id, second.id + 1);
  EXPECT_GT(first.id, 10);
}

}  // namespace
}  // namespace wirelane
