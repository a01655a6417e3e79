// Processes: command lines split and joined as the C runtime does, programs started with
// CreateProcessW and ShellExecuteW, their handles, exit codes, folders and environments.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support.h"
#include "win32/process.h"

namespace qvtest {
namespace {

using Args = std::vector<std::u16string>;

// Backslashes count as escapes just where a quote follows them. In a\\"b c" the pair halves to one
// backslash and the quote opens a run, so the space stays inside and the result is a\b c. With
// three backslashes the third escapes the quote, giving a\"b. In the row with Program Files, \" is
// a literal quote, so the run never closes and x joins the same argument.
TEST(CommandLine, SplitsAsTheRuntimeDoes) {
  const struct {
    const char16_t* line;
    Args expected;
  } cases[] = {
      {u"", {}},
      {u"   \t ", {}},
      {u"-start", {u"-start"}},
      {u"a b\tc", {u"a", u"b", u"c"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"\"\"", {u""}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"a\\\\b", {u"a\\\\b"}},
      {u"a\\\"b", {u"a\"b"}},
      {u"a\\\\\"b c\"", {u"a\\b c"}},
      {u"a\\\\\\\"b", {u"a\\\"b"}},
      {u"\"a\"\"b\"", {u"a\"b"}},
      {u"\"C:\\Program Files\\\" x", {u"C:\\Program Files\" x"}},
      {u"\"unclosed run", {u"unclosed run"}},
      {u"x\\", {u"x\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::SplitCommandLine(c.line), c.expected) << qv::Utf16ToUtf8(c.line);
}

// Passing true makes the first argument follow the program rule, where backslashes are plain path
// characters. A blank line yields no arguments, not an empty program name.
TEST(CommandLine, TheProgramEndsAtWhiteSpaceOrItsClosingQuote) {
  EXPECT_EQ(qv::SplitCommandLine(u"\"C:\\Program Files\\app.exe\" -a", true),
            (Args{u"C:\\Program Files\\app.exe", u"-a"}));
  EXPECT_EQ(qv::SplitCommandLine(u"C:\\dir\\app.exe \"x y\"", true), (Args{u"C:\\dir\\app.exe", u"x y"}));
  EXPECT_EQ(qv::SplitCommandLine(u"  ", true), Args{});
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
  const Args arguments = {u"plain",   u"",        u"two words", u"quote\"inside", u"tail\\",  u"dir\\ x\\",
                          u"\\\\\"",  u"\t",      u"a\\b",      u"中文 参数",    u"-k=v|w",  u"\"\""};
  const std::u16string line = qv::JoinCommandLine(arguments);
  EXPECT_EQ(qv::SplitCommandLine(line), arguments) << qv::Utf16ToUtf8(line);
  // Arguments that need no quotes are joined bare.
  EXPECT_EQ(qv::JoinCommandLine({u"-start", u"x"}), u"-start x");
  EXPECT_EQ(qv::JoinCommandLine({}), u"");
}

TEST(CommandLine, ThisProcessStartsWithItsProgram) {
  const std::u16string line = qv::WideView(GetCommandLineW()).data();
  const Args arguments = qv::SplitCommandLine(line, true);
  ASSERT_FALSE(arguments.empty());
  // The program's name has 11 characters, so for /b/win32_tests, 14 long, both sides are 3.
  EXPECT_EQ(arguments.front().find(u"win32_tests"), arguments.front().size() - std::u16string(u"win32_tests").size());
}

// Waits (bounded) until a file appears: the programs started here write their record last.
bool WaitForFile(const std::string& path) {
  // A thousand tries 10 ms apart allow at least ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Result of one Start call. After a success the caller owns both handles in info and gives them up
// through WaitForExit.
struct Started {
  BOOL ok;
  DWORD error;
  PROCESS_INFORMATION info;
};

// Passes no application name, so CreateProcessW must take the program from the first argument of
// the joined line. Null for directory or environment means the child inherits the caller's.
Started Start(const Args& arguments, const char16_t* directory = nullptr, void* environment = nullptr,
              DWORD flags = 0) {
  // CreateProcessW takes a writable command line, hence a local string and not a constant.
  std::u16string line = qv::JoinCommandLine(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Started started{};
  started.ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, environment, directory, &startup,
                              &started.info);
  // Read at once, before another call can replace the error; it matters when ok is false.
  started.error = GetLastError();
  return started;
}

// Closes both handles, so info must not be used afterwards. The checks are EXPECTs because a fatal
// ASSERT cannot be used in a function that returns a value, and the handles are closed even if a
// check fails.
DWORD WaitForExit(const PROCESS_INFORMATION& info) {
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return code;
}

TEST(Process, ExitCodesAndTermination) {
  Started exits = Start({u"/bin/sh", u"-c", u"exit 7"});
  ASSERT_TRUE(exits.ok) << exits.error;
  EXPECT_NE(exits.info.dwProcessId, 0u);
  EXPECT_EQ(GetProcessId(exits.info.hProcess), exits.info.dwProcessId);
  EXPECT_EQ(WaitForExit(exits.info), 7u);

  Started sleeps = Start({u"sleep", u"30"});  // found on PATH
  ASSERT_TRUE(sleeps.ok) << sleeps.error;
  DWORD code = 0;
  // The query succeeds for a running process too, with STILL_ACTIVE standing in for the code; the
  // 30 second sleep keeps the child alive for these checks.
  EXPECT_TRUE(GetExitCodeProcess(sleeps.info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(sleeps.info.hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The second argument becomes the exit code that WaitForExit reads back.
  EXPECT_TRUE(TerminateProcess(sleeps.info.hProcess, 42));
  EXPECT_EQ(WaitForExit(sleeps.info), 42u);
}

TEST(Process, WorkingFolderArgumentsAndEnvironment) {
  TempFolder folder;
  // The shell takes the argument after the script as $0, so "$@" holds the last three: a b, c"d
  // and an empty one, printed as a b|c"d||.
  const std::string script = "printf '%s|' \"$@\" > args; pwd > where; printf %s \"$QV_VALUE\" > env; touch done";
  // The terminators are appended one by one because a string built from a literal stops at its
  // first null. The extra one at the end closes the block.
  const std::u16string environment = std::u16string(u"QV_VALUE=中 文") + u'\0' + u"OTHER=1" + u'\0' + u'\0';
  Started started = Start({u"/bin/sh", u"-c", Wide(script), u"sh", u"a b", u"c\"d", u""}, Wide(folder.path()).c_str(),
                          const_cast<char16_t*>(environment.data()), CREATE_UNICODE_ENVIRONMENT);
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(WaitForExit(started.info), 0u);
  EXPECT_EQ(ReadBytes(folder / "args"), "a b|c\"d||");
  // The temporary path may contain symbolic links, so it is resolved before comparing it with the
  // output of pwd.
  EXPECT_EQ(ReadBytes(folder / "where"), std::filesystem::canonical(folder.path()).string() + "\n");
  EXPECT_EQ(ReadBytes(folder / "env"), "中 文");

  // Without CREATE_UNICODE_ENVIRONMENT the block is read as bytes, so this one is a narrow string.
  const std::string narrow = std::string("QV_VALUE=narrow") + '\0' + '\0';
  started = Start({u"/bin/sh", u"-c", u"printf %s \"$QV_VALUE\" > env"}, Wide(folder.path()).c_str(),
                  const_cast<char*>(narrow.data()));
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(WaitForExit(started.info), 0u);
  EXPECT_EQ(ReadBytes(folder / "env"), "narrow");
}

TEST(Process, StartFailures) {
  TempFolder folder;
  // The execute bit is set, so the unknown format is what makes the start fail.
  WriteBytes(folder / "garbage", "\x01\x02\x03 not a program");
  chmod((folder / "garbage").c_str(), 0755);
  // A valid script without any execute bit, so permission is the sole obstacle.
  WriteBytes(folder / "plain", "#!/bin/sh\nexit 0\n");
  chmod((folder / "plain").c_str(), 0644);
  const struct {
    const char* what;
    Args arguments;
    std::string directory;
    DWORD error;
  } cases[] = {
      {"missing program", {Wide(folder / "missing")}, "", ERROR_FILE_NOT_FOUND},
      {"missing on PATH", {u"qv-no-such-program-anywhere"}, "", ERROR_FILE_NOT_FOUND},
      {"no program format", {Wide(folder / "garbage")}, "", ERROR_BAD_FORMAT},
      {"not executable", {Wide(folder / "plain")}, "", ERROR_ACCESS_DENIED},
      {"missing folder", {u"/bin/sh", u"-c", u"exit 0"}, folder / "missing", ERROR_DIRECTORY},
      {"empty command line", {}, "", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    const std::u16string directory = Wide(c.directory);
    // An empty folder in the table becomes null, since an empty string would be a folder name of
    // its own.
    Started started = Start(c.arguments, directory.empty() ? nullptr : directory.c_str());
    EXPECT_FALSE(started.ok) << c.what;
    EXPECT_EQ(started.error, c.error) << c.what;
  }
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ShellExecute, OpensAProgramWithParametersInAFolder) {
  TempFolder folder;
  TempFolder work;
  // The script writes beside itself through $0, not into its working folder, so the two folders
  // can be told apart. It touches done last, so the other files are complete once done exists.
  WriteBytes(folder / "tool",
             "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s|' \"$@\" > \"$d/args\"\npwd > \"$d/where\"\ntouch \"$d/done\"\n");
  chmod((folder / "tool").c_str(), 0755);
  const intptr_t result = reinterpret_cast<intptr_t>(ShellExecuteW(
      nullptr, u"open", Wide(folder / "tool").c_str(), u"-start \"two words\"", Wide(work.path()).c_str(),
      SW_SHOWNORMAL));
  // ShellExecuteW packs a number into its handle result: above 32 is success, anything else an
  // error code.
  EXPECT_GT(result, 32);
  ASSERT_TRUE(WaitForFile(folder / "done"));
  EXPECT_EQ(ReadBytes(folder / "args"), "-start|two words|");
  EXPECT_EQ(ReadBytes(folder / "where"), std::filesystem::canonical(work.path()).string() + "\n");
}

TEST(ShellExecute, Failures) {
  TempFolder folder;
  WriteBytes(folder / "garbage", "\x01\x02\x03 not a program");
  chmod((folder / "garbage").c_str(), 0755);
  // Written without an execute bit, unlike garbage, so it counts as a document with no program to
  // open it. It also serves as a parent that is not a folder, which makes document.txt/x a missing
  // path and not a missing file.
  WriteBytes(folder / "document.txt", "text");
  const struct {
    const char* what;
    const char16_t* verb;
    std::string file;
    intptr_t expected;
  } cases[] = {
      {"missing file", u"open", folder / "Quorvel.exe", SE_ERR_FNF},
      {"missing folder", u"open", folder / "document.txt/x", SE_ERR_PNF},
      {"no file", nullptr, "", SE_ERR_FNF},
      {"a folder", u"open", folder.path(), SE_ERR_NOASSOC},
      {"not a program", nullptr, folder / "document.txt", SE_ERR_NOASSOC},
      {"no program format", u"open", folder / "garbage", ERROR_BAD_FORMAT},
      {"another verb", u"print", "/bin/true", SE_ERR_NOASSOC},
  };
  for (const auto& c : cases) {
    // The error comes back in the result itself, so GetLastError is not consulted. /bin/true could
    // run, which leaves the print verb as the reason for its refusal.
    const intptr_t result = reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, c.verb, Wide(c.file).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    EXPECT_EQ(result, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qvtest
