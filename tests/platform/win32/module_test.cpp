#include <dlfcn.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using qvtest::ScopedEnv;
using qvtest::TempFolder;
using qvtest::Wide;

std::string ProgramFolder() {
  const std::string program = qv::ProgramPath();
  return program.substr(0, program.rfind('/'));
}

std::string ModulePath(HMODULE module) {
  char path[4096];
  const DWORD n = GetModuleFileNameA(module, path, sizeof path);
  return std::string(path, n);
}

typedef int (*AnswerFn)();
typedef int (*TwiceFn)(int);

// Every spelling a caller may use for the library finds libQvProbe.so next to the program.
TEST(LoadLibrary, WindowsNamesFindTheSharedObject) {
  const std::string names[] = {"QvProbe.dll", "QvProbe.DLL", "QvProbe.Dll", "QvProbe", "libQvProbe.so",
                               ProgramFolder() + "/QvProbe.dll"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const bool wide : {true, false}) {
      SetLastError(77);
      HMODULE module = wide ? LoadLibraryW(Wide(name).c_str()) : LoadLibraryA(name.c_str());
      ASSERT_NE(nullptr, module) << qv::LastLoadError();
      EXPECT_EQ(ERROR_SUCCESS, GetLastError());
      auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(module, "QvProbeAnswer"));
      ASSERT_NE(nullptr, answer);
      EXPECT_EQ(42, answer());
      EXPECT_EQ(ProgramFolder() + "/libQvProbe.so", ModulePath(module));
      EXPECT_TRUE(FreeLibrary(module));
    }
  }
}

TEST(LoadLibrary, MissingLibraryFailsWithModNotFound) {
  TempFolder folder;
  const std::string names[] = {"Nothere.dll", "qvprobe.dll", folder.path() + "/QvProbe.dll", "", "/no/such/x.dll"};
  for (const std::string& name : names) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(Wide(name).c_str())) << name;
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError()) << name;
  }
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryA(nullptr));
  EXPECT_NE(ERROR_SUCCESS, GetLastError());
}

TEST(LoadLibrary, BrokenFileFailsLikeAMissingOne) {
  TempFolder folder;
  qvtest::WriteBytes(folder / "libBroken.so", "not a shared object");
  ScopedEnv appDir("QV_APP_DIR", folder.path());
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryW(u"Broken.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  EXPECT_NE(std::string::npos, qv::LastLoadError().find("libBroken.so"));
}

TEST(LoadLibrary, ApplicationFolderComesFirst) {
  TempFolder folder;
  std::filesystem::copy_file(ProgramFolder() + "/libQvProbe.so", folder / "libQvProbe.so");
  {
    ScopedEnv appDir("QV_APP_DIR", folder.path() + "/");
    EXPECT_EQ(folder.path(), qv::ApplicationFolder());
    HMODULE module = LoadLibraryW(u"QvProbe.dll");
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(folder / "libQvProbe.so", ModulePath(module));
    EXPECT_TRUE(FreeLibrary(module));
  }
  ScopedEnv empty("QV_APP_DIR", "");
  EXPECT_EQ(ProgramFolder(), qv::ApplicationFolder());
}

TEST(GetProcAddress, FindsOnlyTheModulesOwnExports) {
  HMODULE module = LoadLibraryW(u"QvProbe.dll");
  ASSERT_NE(nullptr, module);
  auto twice = reinterpret_cast<TwiceFn>(GetProcAddress(module, "QvProbeTwice"));
  ASSERT_NE(nullptr, twice);
  EXPECT_EQ(14, twice(7));

  // A missing name, a name of one of its dependencies, a name that differs only in case.
  for (const char* name : {"QvProbeNothing", "GetTickCount64", "qvprobeanswer", ""}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(module, name)) << name;
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError()) << name;
  }
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(nullptr, "QvProbeAnswer"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  int notAModule = 0;
  EXPECT_EQ(nullptr, GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "QvProbeAnswer"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_TRUE(FreeLibrary(module));
}

// Symbols are remembered by module; once the last reference is freed and the library is
// unloaded, the next library loaded (which may be given the same handle) is looked up afresh.
TEST(GetProcAddress, AnswersForTheLibraryLoadedNowAfterAnUnload) {
  // Two copies whose paths have the same length, so that the loader's record of the second
  // is likely to take the first's place, and with it its handle.
  TempFolder first, second;
  ASSERT_EQ(first.path().size(), second.path().size());
  for (const TempFolder* folder : {&first, &second})
    std::filesystem::copy_file(ProgramFolder() + "/libQvProbe.so", *folder / "libQvProbe.so");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ScopedEnv appDir("QV_APP_DIR", (round % 2 ? second : first).path());
    HMODULE module = LoadLibraryW(u"QvProbe.dll");
    ASSERT_NE(nullptr, module);
    void* answer = GetProcAddress(module, "QvProbeAnswer");
    EXPECT_EQ(dlsym(module, "QvProbeAnswer"), answer);
    EXPECT_EQ(answer, GetProcAddress(module, "QvProbeAnswer"));
    EXPECT_EQ(42, reinterpret_cast<AnswerFn>(answer)());
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST(GetProcAddress, OrdinalsComeFromTheModulesTable) {
  HMODULE module = LoadLibraryW(u"QvProbe.dll");
  ASSERT_NE(nullptr, module);
  auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(module, MAKEINTRESOURCEA(1)));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, answer());
  auto twice = reinterpret_cast<TwiceFn>(GetProcAddress(module, MAKEINTRESOURCEA(7)));
  ASSERT_NE(nullptr, twice);
  EXPECT_EQ(4, twice(2));
  for (const WORD ordinal : {2, 9, 0xFFFF}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(module, MAKEINTRESOURCEA(ordinal))) << ordinal;
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  }
  // A module without a table has no ordinals.
  EXPECT_EQ(nullptr, GetProcAddress(GetModuleHandleW(nullptr), MAKEINTRESOURCEA(1)));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(FreeLibrary, CountsReferencesAndRefusesForeignHandles) {
  HMODULE first = LoadLibraryW(u"QvProbe.dll");
  HMODULE second = LoadLibraryA("QvProbe.dll");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, GetModuleHandleW(u"QvProbe.dll"));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(first, GetModuleHandleA("QvProbe.dll"));  // one reference is left
  EXPECT_TRUE(FreeLibrary(second));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_FALSE(FreeLibrary(GetModuleHandleW(nullptr)));  // never loaded by LoadLibrary
}

// Threads load, look up and free one library at once, as the statistics library does on
// every request (its look-ups by name included): each load after the last free makes the loader's record of it anew, which
// the others' look-ups must only reach through the loader.
TEST(LoadLibrary, ThreadsLoadLookUpAndFreeOneLibraryAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&answered] {
      for (int round = 0; round < kRounds; ++round) {
        HMODULE module = LoadLibraryW(u"QvProbe.dll");
        if (!module) continue;
        if (auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(module, "QvProbeAnswer")); answer && answer() == 42)
          ++answered;
        if (ModulePath(module).ends_with("/libQvProbe.so")) ++answered;
        // A look-up opens and closes the loader's record as well, beside the others' loads.
        if (GetModuleHandleW(u"QvProbe.dll") == module) ++answered;
        FreeLibrary(module);
      }
    });
  }
  // And a thread that only looks it up: its look-up's close can be the library's last.
  std::atomic<bool> done{false};
  std::thread looker([&done] {
    while (!done) GetModuleHandleW(u"QvProbe.dll");
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  looker.join();
  EXPECT_EQ(3 * kThreads * kRounds, answered.load());
}

TEST(GetModuleHandle, NotLoadedIsNotFound) {
  SetLastError(0);
  EXPECT_EQ(nullptr, GetModuleHandleW(u"Nothere.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  EXPECT_NE(nullptr, GetModuleHandleW(nullptr));
}

TEST(GetModuleFileName, GivesTheProgramAndCutsToTheBuffer) {
  const std::u16string program = Wide(qv::ProgramPath());
  ASSERT_TRUE(program.ends_with(u"/win32_tests"));
  WCHAR buffer[4096];
  SetLastError(5);
  EXPECT_EQ(program.size(), GetModuleFileNameW(nullptr, buffer, 4096));
  EXPECT_EQ(program, std::u16string(buffer));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_EQ(program.size(), GetModuleFileNameW(GetModuleHandleW(nullptr), buffer, 4096));

  const DWORD sizes[] = {static_cast<DWORD>(program.size()), 5, 1};
  for (const DWORD size : sizes) {
    WCHAR cut[4096];
    cut[size] = u'#';
    EXPECT_EQ(size, GetModuleFileNameW(nullptr, cut, size));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(program.substr(0, size - 1), std::u16string(cut));
    EXPECT_EQ(u'#', cut[size]);
  }
  int notAModule = 0;
  EXPECT_EQ(0u, GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buffer, 4096));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

struct JoinCase {
  const char* folder;
  const char* name;
  const char* expected;
};

TEST(Paths, JoinAndLibraryNames) {
  const JoinCase joins[] = {{"/a/b", "c.ini", "/a/b/c.ini"}, {"/a/b/", "c.ini", "/a/b/c.ini"},
                            {"/a/b/", "/c", "/a/b/c"},       {"/a", "/c", "/a/c"},
                            {"", "c.ini", "c.ini"},          {"/a", "", "/a"},
                            {"/", "c", "/c"}};
  for (const JoinCase& c : joins) EXPECT_EQ(c.expected, qv::JoinPath(c.folder, c.name)) << c.folder << "+" << c.name;

  const std::pair<const char*, const char*> names[] = {{"Cratepack.dll", "libCratepack.so"},
                                                       {"Option.DLL", "libOption.so"},
                                                       {"Metrix", "libMetrix.so"},
                                                       {"libMetrix.so", "libMetrix.so"},
                                                       {"a.b.dll", "liba.b.so"}};
  for (const auto& [windows, shared] : names) EXPECT_EQ(shared, qv::SharedObjectName(windows));
}

// A pinned library stays mapped after its last FreeLibrary, so that code of it that a thread
// still runs is still there; the program itself counts as pinned.
TEST(Module, APinnedLibraryOutlivesItsLastFree) {
  HMODULE module = LoadLibraryW(u"QvProbe.dll");
  ASSERT_NE(nullptr, module);
  auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(module, "QvProbeAnswer"));
  ASSERT_NE(nullptr, answer);
  EXPECT_TRUE(qv::PinModuleOf(reinterpret_cast<const void*>(answer)));
  EXPECT_TRUE(FreeLibrary(module));
  const std::string path = ProgramFolder() + "/libQvProbe.so";
  void* still = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(nullptr, still) << "the pinned library was unloaded";
  dlclose(still);
  EXPECT_EQ(42, answer());
  EXPECT_TRUE(qv::PinModuleOf(reinterpret_cast<const void*>(&ProgramFolder)));
  int local = 0;
  EXPECT_FALSE(qv::PinModuleOf(&local));
}

}  // namespace
