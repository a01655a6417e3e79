// A program that only waits, started under a name of the client's family, for the tests of
// what the installer ends and what it leaves running.
//
//   HANDLE client = installer_test::StartWaitingProgramAs(temp.path(), "Quorvel.exe");
//   ... EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_TIMEOUT);  // still running
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/textconv.h"

namespace installer_test {

// A copy of sleep named `name` in `folder`, started to wait 60 s; the caller ends it.
inline HANDLE StartWaitingProgramAs(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path program = folder / name;
  std::filesystem::copy_file("/bin/sleep", program);
  std::u16string command = u"\"" + qv::Utf8ToUtf16(program.string()) + u"\" 60";
  PROCESS_INFORMATION info{};
  STARTUPINFOW startup{};
  EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace installer_test
