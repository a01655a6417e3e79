// The idle sweep of conference services on the virtual clock: a service that has no live
// member is stopped and dropped from the registry by the first sweep 180 s after its start;
// a member that is still live keeps it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MediaRecords.h"
#include "Module.h"
#include "P2PService.h"
#include "core/dispatch/MessageKinds.h"
#include "win32/clock.h"

namespace mediabridge {
namespace {

class ServiceSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::clock::UseVirtual();
    MODA_Init();
  }
  void TearDown() override {
    CFCA_CloseAllService();
    qv::clock::UseReal();
  }

  // A whiteboard conference of `sid`, hosted by alice, started now.
  std::shared_ptr<CP2PService> Start(const std::u16string& sid) {
    NWOS_Media_SessionInfo* session = NWOS_Media_SessionInfo_New(1);
    PutWide(session->szSid, sid);
    PutWide(session->szInitiator, u"alice@corp");
    session->stDescription.nType = 32;
    std::shared_ptr<CP2PService> service;
    EXPECT_EQ(CreateService(*session, "127.0.0.1", 3478, u"alice@corp", &service), 0);
    NWOS_Media_SessionInfo_Free(session);
    return service;
  }

  // A member's invitation of bob, as the host's own connection passes it on.
  static void InviteBob(const std::u16string& sid) {
    auto action = Make<NWOS_Media_CFMemberAction>();
    PutWide(action->szSid, sid);
    PutWide(action->szPeerJid, u"alice@corp");
    action->wSenderType = kSenderMember;
    action->nAction = 3;
    action->pInviteUsers = NWOS_Media_InviteUsers_New(1);
    action->pInviteUsers->pItems = NWOS_Media_InviteUser_New(1);
    action->pInviteUsers->nItemsNum = 1;
    PutWide(action->pInviteUsers->pItems[0].szJid, u"bob@corp");
    NWOS_CallbackInfo info{};
    info.nMsgType = MEDIA_CF_RECVMEMBER_INFO;
    info.pResult = action.get();
    EXPECT_EQ(CFCA_ProcMediaOperate(&info), 0);
  }

  static bool Listed(const std::u16string& sid) { return Services(true)->Find(sid) != nullptr; }
};

TEST_F(ServiceSweep, AServiceWithoutALiveMemberGoesWithTheFirstSweepAfter180Seconds) {
  const struct {
    const char* what;
    bool invite;
    bool memberGoesOffline;
    bool removed;
  } cases[] = {
      {"no member ever", false, false, true},
      {"a member invited, not yet answering", true, false, false},
      {"its member gone offline", true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::u16string sid = u"sid-sweep-" + std::u16string(1, char16_t(u'a' + n++));
    const std::shared_ptr<CP2PService> service = Start(sid);
    ASSERT_TRUE(service && service->IsRunning()) << c.what;
    if (c.invite) {
      InviteBob(sid);
      uint32_t flags = 0xFFFF;
      ASSERT_TRUE(service->MemberState(u"bob@corp", nullptr, &flags, nullptr)) << c.what;
      EXPECT_EQ(flags & (0x04 | 0x80 | 0x200), 0u) << c.what << ": bob is live";
    }
    if (c.memberGoesOffline) {
      EXPECT_EQ(CFCA_ContactOffline(u"bob@corp"), 0);
    }

    qv::clock::Advance(CP2PService::kIdleMs - 1);
    Sweep();
    EXPECT_TRUE(Listed(sid)) << c.what << ": a moment too early";
    EXPECT_TRUE(service->IsRunning()) << c.what;
    qv::clock::Advance(1);
    Sweep();
    EXPECT_EQ(!Listed(sid), c.removed) << c.what;
    EXPECT_EQ(!service->IsRunning(), c.removed) << c.what << ": a removed service is stopped";
    CFCA_CloseAllService();
  }
}

}  // namespace
}  // namespace mediabridge
