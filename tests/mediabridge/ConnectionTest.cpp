// A connection's answers before any signalling: the factories, the closed state and the
// channel operations.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "mediabridge/mediabridge.h"

namespace {

// A session record made by the record library, as the client's are.
struct Session {
  NWOS_Media_SessionInfo* record = NWOS_Media_SessionInfo_New(1);
  explicit Session(const char16_t* sid) {
    std::memcpy(record->szSid, sid, (std::char_traits<char16_t>::length(sid) + 1) * sizeof(char16_t));
  }
  ~Session() { NWOS_Media_SessionInfo_Free(record); }
  NWOS_Media_SessionInfo* operator&() { return record; }
};

TEST(Connection, FactoriesFindTheSessionsObject) {
  MODA_Init();
  Session session(u"sid-factories");
  IP2PConnect* first = nullptr;
  IP2PConnect* second = nullptr;
  EXPECT_EQ(CFCA_CreateConnect(nullptr, &session, u"bob@corp", u"PC"), 1);
  EXPECT_EQ(CFCA_CreateConnect(&first, nullptr, u"bob@corp", u"PC"), 1);
  EXPECT_EQ(CFCA_CreateConnect(&first, &session, u"", u"PC"), 1);
  ASSERT_EQ(CFCA_CreateConnect(&first, &session, u"bob@corp", u"PC"), 0);
  ASSERT_EQ(CFCA_CreateConnect(&second, &session, u"carol@corp", u"Phone"), 0);
  EXPECT_EQ(first, second) << "the same session gives the same object";
  IMediabridge* conference = nullptr;
  EXPECT_EQ(CFCA_CreateMediabridge(nullptr, &session), 1);
  Session other(u"sid-conference");
  ASSERT_EQ(CFCA_CreateMediabridge(&conference, &other), 0);
  EXPECT_NE(static_cast<IP2PConnect*>(conference), first);
  // Each handle holds its own reference: releasing both frees the object once.
  EXPECT_EQ(second->Release(), 1);
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(conference->Release(), 0);
  // Released objects leave the registry: a new one is made.
  IP2PConnect* third = nullptr;
  ASSERT_EQ(CFCA_CreateConnect(&third, &session, u"bob@corp", u"PC"), 0);
  EXPECT_EQ(third->Release(), 0);
}

TEST(Connection, AnswersBeforeInitAndOnChannels) {
  Session session(u"sid-closed");
  IP2PConnect* connect = nullptr;
  ASSERT_EQ(CFCA_CreateConnect(&connect, &session, u"bob@corp", u"PC"), 0);
  const char data[] = "x";
  EXPECT_EQ(connect->Accept(), 2);
  EXPECT_EQ(connect->Send(data, 1, 0), 2);
  EXPECT_EQ(connect->OpenRelay(), 2);
  EXPECT_EQ(connect->Terminate(1, nullptr), 0);
  EXPECT_EQ(connect->Start(u"alice@corp"), 1) << "no callback yet";
  struct Case {
    int32_t type;
    int32_t expected;
  } cases[] = {{0, 1}, {3, 0}, {7, 0}, {8, 30}, {1, 30}, {-1, 30}};
  for (const Case& c : cases) EXPECT_EQ(connect->CloseChannel(c.type), c.expected) << c.type;
  EXPECT_EQ(static_cast<IMediabridge*>(connect)->InviteMembers(nullptr), 10) << "one-to-one";
  EXPECT_EQ(connect->Release(), 0);
}

// A closed connection has let its channels go: it cannot be initialised and started again
// (the client makes a new one for a new session).
TEST(Connection, AClosedConnectionRefusesToStartAgain) {
  Session session(u"sid-closed-for-good");
  IP2PConnect* connect = nullptr;
  ASSERT_EQ(CFCA_CreateConnect(&connect, &session, u"bob@corp", u"PC"), 0);
  const MediabridgeCallback ignore = [](int32_t, int32_t, void*, void*) {};
  ASSERT_EQ(connect->Init(nullptr, ignore, nullptr), 0);
  EXPECT_EQ(connect->Close(), 0);
  EXPECT_EQ(connect->Init(nullptr, ignore, nullptr), 2);
  NWOS_Media_StartSessionInfo* start = NWOS_Media_StartSessionInfo_New(1);
  const char data[] = "x";
  EXPECT_EQ(connect->Start(u"alice@corp"), 1);
  EXPECT_EQ(connect->Answer(u"alice@corp", start), 1);
  EXPECT_EQ(connect->Accept(), 2);
  EXPECT_EQ(connect->OpenRelay(), 2);
  EXPECT_EQ(connect->Send(data, 1, 0), 2);
  EXPECT_EQ(connect->CloseChannel(4), 30);
  NWOS_Media_StartSessionInfo_Free(start);
  EXPECT_EQ(connect->Release(), 0);
}

TEST(Connection, NoChannelLeftReportsConnectFailed) {
  Session session(u"sid-no-channel");
  IP2PConnect* connect = nullptr;
  ASSERT_EQ(CFCA_CreateConnect(&connect, &session, u"bob@corp", u"PC"), 0);
  struct Seen {
    std::vector<std::pair<int32_t, int32_t>> events;  // (event, result)
  } seen;
  ASSERT_EQ(connect->Init(nullptr,
                          [](int32_t result, int32_t event, void*, void* user) {
                            static_cast<Seen*>(user)->events.emplace_back(event, result);
                          },
                          &seen),
            0);
  // While one channel can still connect, closing the others reports nothing.
  EXPECT_EQ(connect->CloseChannel(4), 0);
  EXPECT_EQ(connect->CloseChannel(6), 0);
  EXPECT_TRUE(seen.events.empty());
  EXPECT_EQ(connect->CloseChannel(5), 0);
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0], std::make_pair(4, MEDIA_ERROR_CONNECT_FAILED));
  EXPECT_EQ(connect->Release(), 0);
}

}  // namespace

