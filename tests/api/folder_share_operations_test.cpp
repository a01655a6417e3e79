// Folder sharing end to end: a peer's question reaches the application, the answer task
// scans a real folder and sends its profile in chunks, and those chunks, sent back as the
// answer to our own question, are read into the folder records.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "api/FolderShareOperations.h"
#include "api/MessagingOperations.h"
#include "journo/journo.h"
#include "testkit/TempFolder.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Contains;

using testing::U8;
using testing::W;

// Holds the opening of one folder, by any thread of this process, until the test lets it
// go: a folder scan can be stopped in its middle. The standard library's directory iterator
// opens each folder with openat, and this program's own openat (below) passes through here
// first; unlike a watch on the file system, it needs no right.
class FolderOpenGate {
 public:
  explicit FolderOpenGate(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(Mutex());
    Gated() = folder;
    held_ = false;
    armed_ = true;
  }
  ~FolderOpenGate() { Allow(); }
  FolderOpenGate(const FolderOpenGate&) = delete;
  FolderOpenGate& operator=(const FolderOpenGate&) = delete;

  // Waits (generously bounded) until an opening of the folder is held.
  bool WaitForOpening() {
    std::unique_lock<std::mutex> lock(Mutex());
    return Changed().wait_for(lock, std::chrono::seconds(30), [] { return held_; });
  }
  // Lets the held opening, and every later one, go on.
  void Allow() {
    std::lock_guard<std::mutex> lock(Mutex());
    armed_ = false;
    Changed().notify_all();
  }

  // On the opening thread: holds an opening of the gated folder while the gate is armed.
  static void Pass(const char* path, int flags) {
    if (!armed_.load() || !path || (flags & O_DIRECTORY) == 0) return;
    std::unique_lock<std::mutex> lock(Mutex());
    if (!armed_.load() || std::filesystem::path(path) != Gated()) return;
    held_ = true;
    Changed().notify_all();
    Changed().wait(lock, [] { return !armed_.load(); });
  }

 private:
  // Process-wide: openat may be called before any test starts and after it ends.
  static std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
  }
  static std::condition_variable& Changed() {
    static std::condition_variable* changed = new std::condition_variable;
    return *changed;
  }
  static std::filesystem::path& Gated() {
    static std::filesystem::path* gated = new std::filesystem::path;
    return *gated;
  }
  static inline std::atomic<bool> armed_{false};
  static inline bool held_ = false;  // under Mutex()
};

// Polls a condition the library reaches by itself, within a generous bound.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class FolderShareOperationsTest : public testing::LoggedInSession {
 protected:
  // The answer to a question "q" of bob's, about the folder at path.
  NWOS_FShare_QueryResult Answer(const std::string& id, const std::u16string& path, int32_t code = 0) {
    NWOS_FShare_QueryResult result{};
    CopyWideFit(result.szJid, u"bob@corp");
    CopyWideFit(result.szResource, u"PC2");
    CopyWideFit(result.szVer, u"1");
    CopyWideFit(result.szId, qv::Utf8ToUtf16(id));
    result.pszNode = W(u"n'1");
    result.pszDirectory = W(u"docs");
    result.pszFolder = W(u"a&b");
    result.nErrorCode = code;
    path_ = path;
    result.pszPath = W(path_.c_str());
    return result;
  }
  // The n-th stanza sent with that id, as written.
  std::string Sent(const std::string& id, size_t n) {
    if (!WaitSent(Contains("id='" + id + "'"), n)) return {};
    const std::string transcript = Session().Transcript();
    size_t at = 0;
    for (size_t i = 0; i <= n; ++i) {
      at = transcript.find("id='" + id + "'", i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return {};
    }
    const size_t begin = transcript.rfind("<iq", at);
    const size_t end = transcript.find("</iq>", at);
    return transcript.substr(begin, end + 5 - begin);
  }
  // A chunk alice sent to bob, turned into bob's answer to alice's question `id`.
  static std::string AsAnswer(std::string chunk, const std::string& fromId, const std::string& toId) {
    chunk = std::regex_replace(chunk, std::regex("from='alice@corp/PC' to='bob@corp/PC2'"),
                               "from='bob@corp/PC2' to='alice@corp/PC'");
    return std::regex_replace(chunk, std::regex("id='" + fromId + "'"), "id='" + toId + "'");
  }

  // Asks bob for a folder of ours and answers the question with `chunk`, a chunk alice sent
  // for question `fromId`; gives the stanza id of our question.
  std::string AskAnsweredWith(const std::string& chunk, const std::string& fromId) {
    NWOS_FShare_Query query{};
    CopyWideFit(query.szJid, u"bob@corp");
    CopyWideFit(query.szVer, u"1");
    query.pszNode = W(u"n");
    query.pszDirectory = W(u"d");
    query.pszFolder = W(u"f");
    const auto id = IdTakenByNextCall();
    EXPECT_EQ(NWOA_FShare_GetFolder(&query), NWOA_RESULT_OK);
    const std::string stanzaId = StanzaId(id);
    EXPECT_TRUE(Push(AsAnswer(chunk, fromId, stanzaId)));
    return stanzaId;
  }

  std::u16string path_;
};

TEST_F(FolderShareOperationsTest, QuestionIsSentEscapedAndChecked) {
  IgnoreIq("get", "eicms:media");
  NWOS_FShare_Query query{};
  CopyWideFit(query.szJid, u"bob@corp");
  CopyWideFit(query.szResource, u"PC2");
  CopyWideFit(query.szVer, u"1");
  query.pszNode = W(u"n'1");
  query.pszDirectory = W(u"docs");
  query.pszFolder = W(u"a&b");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_FShare_GetFolder(&query), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("share_folder_profile"),
            "<iq type='get' from='alice@corp/PC' to='bob@corp/PC2' id='" + StanzaId(id) +
                "'><query xmlns='eicms:media'><data type='share_folder_profile' ver='1'><target node='n&apos;1' "
                "share_dir='docs'>a&amp;b</target></data></query></iq>");
  NWOS_FShare_Query noVer = query;
  noVer.szVer[0] = 0;
  EXPECT_EQ(NWOA_FShare_GetFolder(&noVer), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_FShare_GetFolder(nullptr), NWOA_RESULT_BAD_ARGUMENT);
  SetConnected(false);
  EXPECT_EQ(NWOA_FShare_GetFolder(nullptr), NWOA_RESULT_NOT_CONNECTED);
  SetConnected(true);
  EXPECT_EQ(NWOA_FShare_GetFolderIqResult(nullptr), NWOA_RESULT_BAD_ARGUMENT);
}

TEST_F(FolderShareOperationsTest, PushedQuestionReachesTheApplication) {
  ASSERT_TRUE(Push("<iq type='get' from='bob@corp/PC2' to='alice@corp/PC' id='q0'><query xmlns='eicms:media'>"
                   "<data type='share_folder_profile' ver='3'><target node='n1' share_dir='d'>f &amp; g</target>"
                   "</data></query></iq>"));
  const auto seen = WaitFor(FSHARE_RECVQUERYFOLDER);
  ASSERT_TRUE(seen.has_value());
  const auto* query = seen->result.As<NWOS_FShare_Query>();
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(U8(query->szJid), "bob@corp");
  EXPECT_EQ(U8(query->szId), "q0");
  EXPECT_EQ(U8(query->szVer), "3");
  EXPECT_EQ(U8(query->pszNode), "n1");
  EXPECT_EQ(U8(query->pszFolder), "f & g");
  EXPECT_EQ(U8(query->szResource), "");
}

TEST_F(FolderShareOperationsTest, ErrorAnswersNameTheirCondition) {
  IgnoreIq("result", "eicms:media");
  struct Case {
    int32_t code;
    const char* error;
  };
  const Case cases[] = {{320, "<error><item-not-found/></error>"},
                        {312, "<error></error>"},
                        {311, "<error><version-unmatched/></error>"},
                        {319, "<error><item-not-found/></error>"},
                        {322, "<error><item-not-found/></error>"},
                        {323, "<error><not-allowed/></error>"},
                        {324, "<error></error>"},
                        {-1, "<error></error>"}};
  for (const Case& c : cases) {
    const std::string id = "e" + std::to_string(c.code);
    const NWOS_FShare_QueryResult answer = Answer(id, u"/nonexistent", c.code);
    ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);
    EXPECT_EQ(Sent(id, 0), "<iq type='result' from='alice@corp/PC' to='bob@corp/PC2' id='" + id +
                               "'><query xmlns='eicms:media'><data type='share_folder_profile' ver='1'>" + c.error +
                               "</data></query></iq>");
  }
}

TEST_F(FolderShareOperationsTest, EmptyFolderIsAnsweredWithItsTargetOnly) {
  IgnoreIq("result", "eicms:media");
  testkit::TempFolder folder("fshare-empty");
  const NWOS_FShare_QueryResult answer = Answer("q1", qv::Utf8ToUtf16(folder.path().string()));
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("q1", 0), "<iq type='result' from='alice@corp/PC' to='bob@corp/PC2' id='q1'>"
                           "<query xmlns='eicms:media'><data type='share_folder_profile' ver='1'>"
                           "<target node='n&apos;1' share_dir='docs'>a&amp;b</target></data></query></iq>");
}

TEST_F(FolderShareOperationsTest, ProfileChunksTravelAndAreReadBack) {
  IgnoreIq("result", "eicms:media");
  IgnoreIq("set", "eicms:media");
  testkit::TempFolder folder("fshare-big");
  // Enough long names for several chunks of the profile.
  std::filesystem::create_directory(folder.path() / "sub");
  std::ofstream(folder.path() / "sub" / "inner.txt") << "12345";
  for (int i = 0; i < 120; ++i)
    std::ofstream(folder.path() / (std::string(90, 'x') + "-" + std::to_string(i) + ".txt")) << "data";
  const NWOS_FShare_QueryResult answer = Answer("q2", qv::Utf8ToUtf16(folder.path().string()));
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);

  const std::string first = Sent("q2", 0);
  ASSERT_FALSE(first.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(first, match, std::regex("<encode num='(\\d+)'>0</encode>")));
  const int chunks = std::stoi(match[1]);
  ASSERT_GE(chunks, 2);
  EXPECT_EQ(first.rfind("<iq type='result'", 0), 0u);
  const std::string second = Sent("q2", 1);
  EXPECT_EQ(second.rfind("<iq type='set'", 0), 0u);
  EXPECT_NE(second.find("<encode num='" + std::to_string(chunks) + "'>1</encode>"), std::string::npos);

  // Our own question, answered with those chunks: the first completes it, the next one is
  // a push of its own.
  const std::string id = AskAnsweredWith(first, "q2");
  const auto done = WaitFor(FSHARE_QUERYFOLDER);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 0);
  const auto* res = done->result.As<NWOS_FShare_QueryRes>();
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->nInfoNum, 1u);
  const NWOS_FShareFolderInfo& info = res->pInfo[0];
  EXPECT_EQ(U8(info.stQuery.szJid), "bob@corp");
  EXPECT_EQ(U8(info.stQuery.pszNode), "n'1");
  EXPECT_GT(info.nFoldersNum, 0u);

  ASSERT_TRUE(Push(AsAnswer(second, "q2", id)));
  const auto more = WaitFor(FSHARE_RECVFOLDERINFO);
  ASSERT_TRUE(more.has_value());
  const auto* next = more->result.As<NWOS_FShareFolderInfo>();
  ASSERT_NE(next, nullptr);
  EXPECT_GT(next->nFoldersNum, 0u);

  // The two chunks hold different entries of the folder, each with its name and size.
  auto names = [](const NWOS_FShareFolderInfo& chunk) {
    std::set<std::string> out;
    for (uint32_t i = 0; i < chunk.nFoldersNum; ++i) out.insert(U8(chunk.pFolders[i].stNode.pszName));
    return out;
  };
  const std::set<std::string> firstNames = names(info);
  for (const std::string& name : names(*next)) EXPECT_EQ(firstNames.count(name), 0u) << name;
  const NWOS_FShareFolder& entry = info.pFolders[0];
  if (!entry.stNode.nIsDir) {
    EXPECT_EQ(entry.stNode.llSize, 4);
  }
}

// A short profile of varied text grows when compressed; it is answered all the same.
TEST_F(FolderShareOperationsTest, AProfileThatGrowsWhenCompressedIsStillAnswered) {
  IgnoreIq("result", "eicms:media");
  testkit::TempFolder folder("fshare-small");
  std::u16string name;
  for (int i = 0; i < 20; ++i) name += static_cast<char16_t>(0x4E00 + i * 37);
  name += u".txt";
  const std::string nameUtf8 = qv::Utf16ToUtf8(name);
  std::ofstream(folder.path() / nameUtf8) << "data";
  const NWOS_FShare_QueryResult answer = Answer("q4", qv::Utf8ToUtf16(folder.path().string()));
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);
  const std::string first = Sent("q4", 0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.rfind("<iq type='result'", 0), 0u);
  EXPECT_NE(first.find("<encode num='1'>0</encode>"), std::string::npos) << first;

  // Read back as the answer to our own question: the one entry with its name.
  AskAnsweredWith(first, "q4");
  const auto done = WaitFor(FSHARE_QUERYFOLDER);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 0);
  const auto* res = done->result.As<NWOS_FShare_QueryRes>();
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->nInfoNum, 1u);
  ASSERT_EQ(res->pInfo[0].nFoldersNum, 1u);
  EXPECT_EQ(U8(res->pInfo[0].pFolders[0].stNode.pszName), nameUtf8);
  EXPECT_EQ(res->pInfo[0].pFolders[0].stNode.llSize, 4);
}

// A chunk that cannot be packed after one that could: the sharing side tells the asker
// with an error answer in place of that chunk, and the asker's application gets it as an
// error, not as an empty part of the folder.
TEST_F(FolderShareOperationsTest, AChunkThatCannotBePackedIsAnsweredAsAnErrorAndReadAsOne) {
  IgnoreIq("result", "eicms:media");
  IgnoreIq("set", "eicms:media");
  testkit::TempFolder folder("fshare-unpackable");
  for (int i = 0; i < 120; ++i)
    std::ofstream(folder.path() / (std::string(90, 'x') + "-" + std::to_string(i) + ".txt")) << "data";
  // The zip library of this application folder packs every other buffer only.
  std::filesystem::create_symlink(std::string(CRATEPACK_DOUBLE_DIR) + "/libCratepack.so",
                                  std::filesystem::path(getenv("QV_APP_DIR")) / "libCratepack.so");
  const NWOS_FShare_QueryResult answer = Answer("q5", qv::Utf8ToUtf16(folder.path().string()));
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);

  const std::string first = Sent("q5", 0);
  ASSERT_EQ(first.rfind("<iq type='result'", 0), 0u) << first;
  ASSERT_NE(first.find("'>0</encode><folder>"), std::string::npos) << first;
  EXPECT_EQ(Sent("q5", 1), "<iq type='set' from='alice@corp/PC' to='bob@corp/PC2' id='q5'><query xmlns='eicms:media'>"
                           "<data type='share_folder_profile' ver='1'><target node='n&apos;1' share_dir='docs'>"
                           "a&amp;b</target><error></error></data></query></iq>");

  // Both, as the answer to a question of ours.
  const std::string id = AskAnsweredWith(first, "q5");
  const auto done = WaitFor(FSHARE_QUERYFOLDER);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 0);
  const auto* res = done->result.As<NWOS_FShare_QueryRes>();
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->nInfoNum, 1u);
  EXPECT_GT(res->pInfo[0].nFoldersNum, 0u);

  ASSERT_TRUE(Push(AsAnswer(Sent("q5", 1), "q5", id)));
  const auto failed = WaitFor(FSHARE_RECVFOLDERINFO);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, REQUEST_NO_ERROR_INFO);
  const auto* part = failed->result.As<NWOS_FShareFolderInfo>();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(U8(part->stQuery.pszFolder), "a&b");
  EXPECT_EQ(part->nFoldersNum, 0u);
}

TEST_F(FolderShareOperationsTest, VersionMismatchCarriesThePeersVersion) {
  AnswerIq("get", "eicms:media",
           "<iq type='result' from='bob@corp/PC2' id='{id}'><query xmlns='eicms:media'>"
           "<data type='share_folder_profile' ver='2'><error><version-unmatched/></error></data></query></iq>");
  AnswerIq("get", "eicms:media",
           "<iq type='result' from='bob@corp/PC2' id='{id}'><query xmlns='eicms:media'>"
           "<data type='share_folder_profile'><error><version-unmatched/></error></data></query></iq>");
  NWOS_FShare_Query query{};
  CopyWideFit(query.szJid, u"bob@corp");
  CopyWideFit(query.szVer, u"1");
  query.pszNode = W(u"n");
  query.pszDirectory = W(u"d");
  query.pszFolder = W(u"f");
  ASSERT_EQ(NWOA_FShare_GetFolder(&query), NWOA_RESULT_OK);
  auto seen = WaitFor(FSHARE_QUERYFOLDER);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 311);
  ASSERT_NE(seen->result.As<NWOS_FShare_QueryRes>(), nullptr);
  EXPECT_EQ(U8(seen->result.As<NWOS_FShare_QueryRes>()->szVer), "2");
  ASSERT_EQ(NWOA_FShare_GetFolder(&query), NWOA_RESULT_OK);
  seen = WaitFor(FSHARE_QUERYFOLDER, 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 311);
  EXPECT_TRUE(seen->result.IsNull());
  ASSERT_NE(seen->input.As<NWOS_FShare_Query>(), nullptr);
}

// The answer task keeps the network object it answers for while it scans: the library may
// log in again or close meanwhile, and the object goes only once the task has ended (which
// sends nothing more for an object that was replaced).
struct Interruption {
  const char* name;
  void (*interrupt)(void* self);
};

class FolderScanInterruptedTest : public FolderShareOperationsTest,
                                  public ::testing::WithParamInterface<Interruption> {
 protected:
  // The close gives up its wait for the application pool's tasks soon, and returns.
  std::string ExtraTestIni() const override { return "[TEST]\nclose_wait_ms=500\n"; }
};

TEST_P(FolderScanInterruptedTest, TheObjectOutlivesTheScan) {
  IgnoreIq("result", "eicms:media");
  IgnoreIq("set", "eicms:media");
  testkit::TempFolder folder("fshare-held");
  std::filesystem::create_directory(folder.path() / "sub");
  std::ofstream(folder.path() / "sub" / "inner.txt") << "12345";
  std::ofstream(folder.path() / "top.txt") << "data";
  FolderOpenGate gate(folder.path() / "sub");
  // Each count sweeps first: a retired object that may go is deleted by it.
  auto retiredCount = [] { return CNetworkProcMgr::Instance()->RetiredCount(); };
  // From here the answering object is the only one that can be retired.
  ASSERT_EQ(retiredCount(), 0);
  CEIMNetworkProc* answering = CNetworkProcMgr::Instance()->Current();
  const NWOS_FShare_QueryResult answer = Answer("h1", qv::Utf8ToUtf16(folder.path().string()));
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);
  // The task has taken its object and stands in the middle of the scan.
  ASSERT_TRUE(gate.WaitForOpening());
  // On a thread of its own: a close waits for the tasks of the application's pool.
  std::thread interrupter([this] { GetParam().interrupt(this); });
  const bool retired = Eventually([&] { return retiredCount() == 1; });
  // Everything of the object's own has ended; a sweep finds nothing else to wait for.
  const bool ended = retired && Eventually([&] { return retiredCount() == 0 || answering->OwnWorkEnded(); });
  EXPECT_TRUE(retired && ended);
  // The interrupting call has returned and holds the object no more (a close lets it go
  // once its wait for the pool has run out): the task alone keeps it.
  interrupter.join();
  EXPECT_EQ(retiredCount(), 1) << "deleted while the task still used it";
  gate.Allow();
  EXPECT_TRUE(Eventually([&] { return retiredCount() == 0; }));
}

void LogInAgain(void* self) {
  NWOS_StartLoginInfo info{};
  info.nConnectType = CONNECT_TCP;
  CopyWideFit(info.stAccount.szAccount, u"carol@corp");
  CopyWideFit(info.stAccount.szPassword, u"pa55");
  EXPECT_EQ(NWOA_OpenAPI(&info, nullptr, self), 0);
}

void CloseLibrary(void*) { EXPECT_EQ(NWOA_CloseAPI(), 0); }

INSTANTIATE_TEST_SUITE_P(Interruptions, FolderScanInterruptedTest,
                         ::testing::Values(Interruption{"LogInAgain", &LogInAgain},
                                           Interruption{"Close", &CloseLibrary}),
                         [](const ::testing::TestParamInfo<Interruption>& info) { return info.param.name; });

// A server that stops reading while a large profile is answered: the answer's chunks wait
// for the writer instead of piling up on the send queue, and the library's close ends the
// answer.
class StalledFolderShareTest : public FolderShareOperationsTest {
 protected:
  static constexpr size_t kWindow = 8 * 1024;
  std::string ExtraTestIni() const override {
    return "[SERVER]\nfolder_share_limit=" + std::to_string(kWindow) + "\n";
  }
};

TEST_F(StalledFolderShareTest, ChunksWaitForTheWriterAndTheCloseEndsTheAnswer) {
  testkit::TempFolder folder("fshare-stalled");
  // Names that compress poorly, so that the profile takes many chunks of several kB.
  std::mt19937 random(7);
  for (int i = 0; i < 1500; ++i) {
    char name[81] = {};
    for (int c = 0; c < 80; ++c) name[c] = "0123456789abcdef"[random() % 16];
    std::ofstream(folder.path() / (std::string(name) + ".txt")) << "d";
  }
  ASSERT_TRUE(BlockTheWriter());

  journo::ClearRecent();
  const NWOS_FShare_QueryResult answer = Answer("q9", qv::Utf8ToUtf16(folder.path().string()));
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);
  // A chunk of the answer is queued (several kB; a keep-alive the engine queues meanwhile
  // is a few hundred bytes).
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Bytes() > 2048; }, std::chrono::seconds(60)));
  EXPECT_LE(Proc()->queue()->Bytes(), 2 * kWindow);
  // The closed flag as NWOA_CloseAPI sets it first (the rest of the close waits for the
  // stalled socket to linger).
  NWO_SetApiClosed(true);

  int sent = -1;
  int total = -1;
  auto ended = [&] {
    for (const journo::Line& line : journo::RecentLines()) {
      std::smatch counts;
      if (std::regex_search(line.text, counts, std::regex("share folder profile: (\\d+) of (\\d+) chunks sent"))) {
        sent = std::stoi(counts[1]);
        total = std::stoi(counts[2]);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(ended)) << "the answer did not end at the close";
  Session().Reset();
  EXPECT_GE(total, 10);
  // The chunks of a few kB each that fit the window, and the few the stalled connection
  // still took now and then, before the rest had to wait and the close ended the answer.
  EXPECT_LT(sent, total);
}

}  // namespace
}  // namespace wirelane

// Every folder the standard library lists is opened here first (see FolderOpenGate).
extern "C" int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  wirelane::FolderOpenGate::Pass(path, flags);
  using Openat = int (*)(int, const char*, int, ...);
  static const Openat next = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
  return next(directory, path, flags, mode);
}
