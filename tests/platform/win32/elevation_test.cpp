// Elevation without a prompt on the screen: "runas" starts a program elevated (its token
// says so, to itself and to others) unless the prompt is refused; admin-only folders refuse
// writes of processes that are not elevated.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "support.h"
#include "win32/elevation.h"
#include "win32/file.h"
#include "win32/process.h"

namespace qvtest {
namespace elevation_test {
namespace {

// Polls every 10 ms, up to 3000 times, so it gives up after about 30 seconds. The tool renames its
// finished output into place, so once the file exists its content is complete.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// -1 when the token cannot be read.
int ElevationOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return -1;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  // A failed read also gives -1, so 0 means that the token itself said "not elevated".
  return read ? static_cast<int>(elevation.TokenIsElevated) : -1;
}

// A program that notes its elevation marker and its arguments, then waits for "go".
std::string WriteTool(const TempFolder& folder) {
  // The output is written under a temporary name and then moved, so a reader never sees half of
  // it. Each value is followed by a bar, the marker first. The loop ends after 3000 sleeps of 10
  // ms, so a test that fails before writing "go" leaves no tool running for good.
  WriteBytes(folder / "tool",
             "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s|' \"$QV_ELEVATED\" \"$@\" > \"$d/seen.tmp\"\n"
             "mv \"$d/seen.tmp\" \"$d/seen\"\n"
             "i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n");
  // The file is started as a program, which needs its execute bits.
  chmod((folder / "tool").c_str(), 0755);
  return folder / "tool";
}

TEST(Elevation, RunasStartsTheProgramElevatedAndOthersSeeIt) {
  TempFolder folder;
  const std::u16string tool = Wide(WriteTool(folder));
  EXPECT_EQ(ElevationOf(GetCurrentProcess()), 0);  // a standard user's own process

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag asks for the process handle, which the caller must then close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = u"runas";
  info.lpFile = tool.c_str();
  info.lpParameters = u"mode=5|ver=8.1";
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  ASSERT_NE(info.hProcess, nullptr);
  // By the shell's convention a value above 32 means success, and lower ones are error codes.
  EXPECT_GT(reinterpret_cast<intptr_t>(info.hInstApp), 32);
  ASSERT_TRUE(WaitForFile(folder / "seen"));
  // The marker is 1, and the parameters hold no space, so they arrive as a single argument with
  // their own bar inside.
  EXPECT_EQ(ReadBytes(folder / "seen"), "1|mode=5|ver=8.1|");
  EXPECT_EQ(ElevationOf(info.hProcess), 1);
  EXPECT_TRUE(qv::elevation::IsElevated(GetProcessId(info.hProcess)));
  WriteBytes(folder / "go", "");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);

  // An ordinary start is not elevated.
  std::filesystem::remove(folder / "seen");
  // Both files are left from the first run: the old "seen" would end the next wait at once, and
  // the old "go" would let the tool exit without waiting.
  std::filesystem::remove(folder / "go");
  EXPECT_GT(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"open", tool.c_str(), u"plain", nullptr, SW_SHOW)), 32);
  ASSERT_TRUE(WaitForFile(folder / "seen"));
  // Without elevation the marker is unset and prints as nothing before its bar.
  EXPECT_EQ(ReadBytes(folder / "seen"), "|plain|");
  WriteBytes(folder / "go", "");

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // Two bytes are too few for the structure: the call fails but still reports the size it needs.
  EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, 2, &size));
  EXPECT_EQ(size, sizeof elevation);
  CloseHandle(token);
  EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Elevation, ARefusedPromptStartsNothing) {
  TempFolder folder;
  const std::u16string tool = Wide(WriteTool(folder));
  ScopedEnv refuse("QV_ELEVATION_PROMPT", "refuse");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  info.lpFile = tool.c_str();
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_LE(reinterpret_cast<intptr_t>(info.hInstApp), 32);
  // The simpler call has no structure to fill, so the refusal comes back as its return value.
  EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"runas", tool.c_str(), nullptr, nullptr, SW_SHOW)),
            SE_ERR_ACCESSDENIED);
  // "open" asks nobody.
  EXPECT_GT(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"open", tool.c_str(), nullptr, nullptr, SW_SHOW)), 32);
  ASSERT_TRUE(WaitForFile(folder / "seen"));
  // Empty marker and no arguments: one bar is all that is printed.
  EXPECT_EQ(ReadBytes(folder / "seen"), "|");
  WriteBytes(folder / "go", "");
}

TEST(Elevation, AdminFoldersRefuseWritesOfProcessesThatAreNotElevated) {
  TempFolder folder;
  const std::string admin = folder / "Program Files";
  std::filesystem::create_directories(admin);
  std::filesystem::create_directories(folder / "Program Files Other");
  WriteBytes(admin + "/app.exe", "old");
  WriteBytes(folder / "new.exe", "new");
  // The list is separated by colons. The admin folder comes second and with a trailing slash, so
  // both the later entry and that spelling have to be honoured.
  ScopedEnv only("QV_ADMIN_FOLDERS", "/nowhere:" + admin + "/");
  // The table runs twice, first refused and then allowed, and its order matters the second time:
  // the delete removes what "copy in" made, and "move out" takes the file that "move in" has just
  // put there.
  const struct {
    const char* what;
    std::function<BOOL()> write;
  } writes[] = {
      {"folder", [&] { return CreateDirectoryW(Wide(admin + "/sub").c_str(), nullptr); }},
      {"copy in", [&] { return CopyFileW(Wide(folder / "new.exe").c_str(), Wide(admin + "/copy.exe").c_str(), FALSE); }},
      {"move in", [&] { return MoveFileExW(Wide(folder / "new.exe").c_str(), Wide(admin + "/app.exe").c_str(),
                                            MOVEFILE_REPLACE_EXISTING); }},
      {"move out", [&] { return MoveFileExW(Wide(admin + "/app.exe").c_str(), Wide(folder / "out.exe").c_str(), 0); }},
      {"delete", [&] { return DeleteFileW(Wide(admin + "/copy.exe").c_str()); }},
  };
  for (const auto& w : writes) {
    EXPECT_FALSE(w.write()) << w.what;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << w.what;
  }
  EXPECT_EQ(ReadBytes(admin + "/app.exe"), "old");
  // A folder whose name only begins like the admin folder is not one.
  EXPECT_TRUE(CopyFileW(Wide(folder / "new.exe").c_str(), Wide(folder / "Program Files Other/x").c_str(), TRUE));
  // The same copy again, told to fail if the target exists: the error names the existing file, not
  // a lack of rights.
  EXPECT_FALSE(CopyFileW(Wide(folder / "new.exe").c_str(), Wide(folder / "Program Files Other/x").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  // From here to the end of the test this process itself counts as elevated, and its token says so
  // too.
  ScopedEnv elevated("QV_ELEVATED", "1");
  EXPECT_EQ(ElevationOf(GetCurrentProcess()), 1);
  for (const auto& w : writes) EXPECT_TRUE(w.write()) << w.what;
}

// True once the process runs `program` with its own environment in place: exec switches the
// program first and sets the environment a moment later.
bool Runs(DWORD processId, const std::string& program) {
  const std::string folder = "/proc/" + std::to_string(processId);
  std::error_code error;
  // A link that cannot be read gives an empty path, so a process that is gone simply does not
  // match.
  return std::filesystem::read_symlink(folder + "/exe", error) == program && !ReadBytes(folder + "/environ").empty();
}

// A copy of sleep under a name of its own, started with the verb; the handle once it runs.
HANDLE StartSleeper(const std::string& program, const char16_t* verb) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = verb;
  const std::u16string file = Wide(program);
  info.lpFile = file.c_str();
  // Two minutes outlast the checks, yet the sleeper ends by itself if the test stops before
  // terminating it.
  info.lpParameters = u"120";
  if (!ShellExecuteExW(&info)) return nullptr;
  for (int i = 0; i < 3000; ++i) {
    if (Runs(GetProcessId(info.hProcess), program)) return info.hProcess;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program was not seen running within about 30 seconds, so it is ended and its handle closed
  // here; on success the handle passes to the caller.
  TerminateProcess(info.hProcess, 0);
  CloseHandle(info.hProcess);
  return nullptr;
}

// As between integrity levels: a plain process may only ask an elevated one's limited facts or
// wait for it; an elevated process opens either. The process list names both programs
// without opening them.
TEST(Elevation, APlainProcessCannotOpenAnElevatedOneBeyondLimitedQueries) {
  TempFolder folder;
  // Each copy gets its own file name, by which the process list can tell the two apart.
  std::filesystem::copy_file("/bin/sleep", folder / "plain-sleeper");
  std::filesystem::copy_file("/bin/sleep", folder / "elevated-sleeper");
  ScopedHandle plain(StartSleeper(folder / "plain-sleeper", u"open"));
  ScopedHandle elevated(StartSleeper(folder / "elevated-sleeper", u"runas"));
  ASSERT_TRUE(plain.get() && elevated.get());
  const DWORD plainId = GetProcessId(plain);
  const DWORD elevatedId = GetProcessId(elevated);

  const struct {
    bool callerElevated;
    DWORD target;
    DWORD access;
    bool opens;
  } cases[] = {
      {false, plainId, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, true},
      {false, plainId, PROCESS_TERMINATE, true},
      {false, elevatedId, PROCESS_QUERY_INFORMATION, false},
      {false, elevatedId, PROCESS_VM_READ, false},
      {false, elevatedId, PROCESS_TERMINATE, false},
      {false, elevatedId, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, true},
      {true, plainId, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, true},
      {true, elevatedId, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, true},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so an elevated row does not make the next caller elevated.
    std::optional<ScopedEnv> caller;
    if (c.callerElevated) caller.emplace("QV_ELEVATED", "1");
    // Clears any error left by an earlier row, which could otherwise pass for this one's refusal.
    SetLastError(0);
    ScopedHandle opened(OpenProcess(c.access, FALSE, c.target));
    // Taken before the message is built, as later calls may change the last error.
    const DWORD error = GetLastError();
    const std::string what = std::string(c.callerElevated ? "elevated" : "plain") + " caller, " +
                             (c.target == plainId ? "plain" : "elevated") + " target, access " +
                             std::to_string(c.access);
    EXPECT_EQ(opened.get() != nullptr, c.opens) << what;
    if (!c.opens) {
      EXPECT_EQ(error, ERROR_ACCESS_DENIED) << what;
    }
  }

  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  ASSERT_NE(snapshot.get(), INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));  // dwSize not set
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  entry.dwSize = sizeof entry;
  std::map<DWORD, std::u16string> listed;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    listed[entry.th32ProcessID] = entry.szExeFile;
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // An id missing from the list yields an empty name here, so the check fails with a plain
  // mismatch.
  EXPECT_EQ(listed[plainId], u"plain-sleeper");
  EXPECT_EQ(listed[elevatedId], u"elevated-sleeper");
  EXPECT_EQ(listed.count(GetCurrentProcessId()), 1u);

  // These handles come from the start itself, not from OpenProcess, so this plain process can end
  // the elevated sleeper with them.
  for (HANDLE process : {plain.get(), elevated.get()}) {
    TerminateProcess(process, 0);
    EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  }
}

}  // namespace
}  // namespace elevation_test
}  // namespace qvtest
