// The command line and its start values, the lines the updater starts itself with, the
// hand-over record, and the patch moves on temp folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/TempFolder.h"
#include "updater/app/CommandLine.h"
#include "updater/core/PatchMove.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

TEST(CommandLine, KeysAndTheirValues) {
  struct Case {
    const char* line;
    int mode;
    int updateMode;
    const char* folder;
    const char* program;
    const char* version;
    int64_t handle;
  } cases[] = {
      {"", 0, 1, "", "Quorvel.exe", "", 0},
      {"auth=x|path=C:\\Program*Files\\Quorvel\\Q.exe|wnd=W|handle=77|mode=1|ver=7.2.0.0", 1, 1,
       "C:\\Program Files\\Quorvel", "Q.exe", "7.2.0.0", 77},
      // "mode=" is the tail of "updatemode=": the first occurrence counts.
      {"updatemode=2|mode=3", 2, 2, "", "Quorvel.exe", "", 0},
      {"mode=3|updatemode=2|mode=4", 3, 2, "", "Quorvel.exe", "", 0},
      {"ver=0|mode=x", 0, 1, "", "Quorvel.exe", "", 0},
      {"path=\\Q.exe|mode=12abc", 12, 1, "", "Quorvel.exe", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const StartValues values = ApplyCommandLine(ParseCommandLine(c.line));
    EXPECT_EQ(values.startMode, c.mode);
    EXPECT_EQ(values.updateMode, c.updateMode);
    EXPECT_EQ(values.clientFolder, c.folder);
    EXPECT_EQ(values.clientProgramName, c.program);
    EXPECT_EQ(values.newestVersion, c.version);
    EXPECT_EQ(values.clientWindow, c.handle);
  }
}

TEST(CommandLine, ParsedKeysFollowTheKeyTable) {
  const auto keys = ParseCommandLine("config_file=c.json|self=9|auth=a|auth=b");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key, "auth");
  EXPECT_EQ(keys[0].value, "a");
  EXPECT_EQ(keys[1].key, "self");
  EXPECT_EQ(keys[2].key, "config_file");
  EXPECT_EQ(keys[2].value, "c.json");
  EXPECT_EQ(ParseCommandLine("mode=" + std::string(5000, '1'))[0].value.size(), 1023u);
}

TEST(CommandLine, RelaunchLinesAndHandOverRecord) {
  StartValues values = ApplyCommandLine(ParseCommandLine("path=/opt/q/Quorvel.exe|wnd=Main|handle=5|mode=1|ver=7"));
  EXPECT_EQ(SixKeyLine(values),
            std::string("auth=") + kCallerProof + "|path=/opt/q/Quorvel.exe|wnd=Main|handle=5|mode=1|ver=7");
  EXPECT_EQ(EightKeyLine(values, 5, 99),
            std::string("auth=") + kCallerProof + "|path=/opt/q/Quorvel.exe|wnd=Main|handle=5|mode=5|ver=7|self=99|updatemode=1");
  const std::vector<uint8_t> record = UpdateCopyDataInfo(3, 2);
  ASSERT_EQ(record.size(), 72u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), kCallerProof);
  EXPECT_EQ(record[63], 0);
  EXPECT_EQ((std::vector<uint8_t>(record.begin() + 64, record.end())), (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0}));
  const std::pair<int, int> kinds[] = {{0, 200}, {2, 200}, {1, 201}, {3, 202}, {4, 0}, {6, 0}};
  for (const auto& [mode, kind] : kinds) EXPECT_EQ(HandOverKind(mode), kind) << mode;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PatchMoveTest : public ::testing::Test {
 protected:
  void Put(const std::string& relative, const std::string& bytes) {
    const fs::path path = folder.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string P(const std::string& relative) { return (folder.path() / relative).string(); }
  testkit::TempFolder folder{"rnv-move"};
};

TEST_F(PatchMoveTest, ArchivesAreSkippedAtTheTopLevelOnly) {
  Put("patch/a.zip", "z");
  Put("patch/b.Z", "z");
  Put("patch/lib.dll", "new-lib");
  Put("patch/sub/inner.zip", "inner");
  Put("client/lib.dll", "old-lib");
  EXPECT_EQ(MoveFolderTree(P("patch"), P("client"), true), kMoveDone);
  EXPECT_EQ(Read(P("client/lib.dll")), "new-lib");
  EXPECT_EQ(Read(P("client/sub/inner.zip")), "inner");
  EXPECT_FALSE(fs::exists(P("client/a.zip")));
  EXPECT_FALSE(fs::exists(P("client/b.Z")));
  EXPECT_TRUE(fs::exists(P("patch/a.zip")));
  fs::create_directories(P("empty"));
  EXPECT_EQ(MoveFolderTree(P("empty"), P("client"), true), kMoveDone);
  EXPECT_EQ(MoveFolderTree(P("missing"), P("client"), true), kMoveFailed);
}

TEST_F(PatchMoveTest, InUseCheckFindsALockedTarget) {
  Put("patch/a.dll", "a");
  Put("patch/sub/b.dll", "b");
  Put("client/a.dll", "old");
  Put("client/sub/b.dll", "old");
  bool elevation = false;
  EXPECT_EQ(IsAnyFileInUse(P("patch"), P("client"), elevation), 0);
  const int holder = ::open(P("client/sub/b.dll").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(IsAnyFileInUse(P("patch"), P("client"), elevation), 1);
  int error = 0;
  EXPECT_EQ(TryOpenFile(P("client/sub/b.dll"), error), 0);
  EXPECT_EQ(error, 32);
  ::close(holder);
  EXPECT_EQ(TryOpenFile(P("client/sub/b.dll"), error), 2);
  EXPECT_EQ(TryOpenFile(P("client/none.dll"), error), 1);
}

TEST_F(PatchMoveTest, TwoPassesLeaveTheClientProgramForLast) {
  Put("patch/Quorvel.exe", "new-exe");
  Put("patch/x.dll", "x");
  Put("patch/pkg.zip", "zip");
  FileMove move;
  move.clientProgramName = "quorvel.EXE";
  move.total = 2;
  std::vector<std::pair<int, int>> progress;
  move.progress = [&](int total, int moved) {
    progress.emplace_back(total, moved);
    return true;
  };
  EXPECT_EQ(move.Run(P("patch"), P("client"), 1), kMoveDone);
  EXPECT_FALSE(fs::exists(P("client/Quorvel.exe")));
  EXPECT_EQ(Read(P("client/x.dll")), "x");
  EXPECT_EQ(move.Run(P("patch"), P("client"), 2), kMoveDone);
  EXPECT_EQ(Read(P("client/Quorvel.exe")), "new-exe");
  EXPECT_FALSE(fs::exists(P("client/pkg.zip")));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{2, 1}, {2, 2}}));
  EXPECT_FALSE(move.reboot);
}

TEST_F(PatchMoveTest, AGoneProgressWindowEndsTheMove) {
  Put("patch/a.dll", "a");
  Put("patch/b.dll", "b");
  FileMove move;
  move.total = 2;
  move.progress = [](int, int) { return false; };
  EXPECT_EQ(move.Run(P("patch"), P("client"), 2), kMoveFailed);
  EXPECT_EQ(move.moved, 1);
}

}  // namespace
}  // namespace rnv
