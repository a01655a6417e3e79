/*
 * Finds the client's top-level windows by a marked window property and sends them WM_COPYDATA
 * messages. One window scan, repeated on every call, feeds both the process list and the notices,
 * while progress records are built separately and go to a single window. SendMessageW returns only
 * after the receiver has handled the message, so the local buffers outlive their use.
 */
#include "updater/app/ClientNotice.h"

#include <algorithm>
#include <cstring>

#include "updater/app/CommandLine.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace rnv {
namespace {

constexpr char16_t kClientProperty[] = u"vuv_win_instance";
constexpr uintptr_t kClientMark = 0xE1;
constexpr size_t kAuthLimit = 255;

BOOL CALLBACK CollectOne(HWND window, LPARAM param) {
  if (reinterpret_cast<uintptr_t>(GetPropW(window, kClientProperty)) == kClientMark)
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  // TRUE keeps the enumeration going, so that every marked window is collected.
  return TRUE;
}

void PutInt(std::vector<uint8_t>& record, size_t offset, int32_t value) {
  // Lowest byte first: 300 is stored as 2C 01 00 00. The record must already reach offset + 4.
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

}  // namespace

std::vector<HWND> CollectClientWindows() {
  std::vector<HWND> windows;
  EnumWindows(&CollectOne, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::vector<DWORD> CollectClientProcesses() {
  std::vector<DWORD> ids;
  for (HWND window : CollectClientWindows()) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    // A process with several marked windows is listed once, and the updater's own process is left
    // out.
    if (id != 0 && id != GetCurrentProcessId() && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  }
  return ids;
}

bool ProcessRunning(DWORD id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
  if (!process) return false;
  const bool running = WaitForSingleObject(process, 0) != WAIT_OBJECT_0;
  CloseHandle(process);
  return running;
}

int NotifyClientWindows(HWND dialog, UINT_PTR notice, const std::string& auth) {
  // A longer auth text is cut to what the notice carries.
  std::string data = auth.substr(0, std::min(auth.size(), kAuthLimit));
  int notified = 0;
  for (HWND window : CollectClientWindows()) {
    COPYDATASTRUCT copy{notice, static_cast<DWORD>(data.size()), data.data()};
    SendMessageW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(dialog), reinterpret_cast<LPARAM>(&copy));
    ++notified;
  }
  // Counts the windows addressed, whatever they answered.
  return notified;
}

std::vector<uint8_t> UpdateProgressInfo(int32_t startMode, int32_t updateMode, int32_t dialog, int32_t kind,
                                        int32_t total, int32_t done) {
  std::vector<uint8_t> record = UpdateCopyDataInfo(startMode, updateMode);
  // Four 4-byte fields from offset 72 end exactly at 88, so the record must have this size before
  // they are written.
  record.resize(88, 0);
  PutInt(record, 72, dialog);
  PutInt(record, 76, kind);
  PutInt(record, 80, total);
  PutInt(record, 84, done);
  return record;
}

bool SendProgressRecord(HWND target, HWND dialog, const std::vector<uint8_t>& record) {
  if (!IsWindow(target)) return false;
  // The copy provides the writable pointer that COPYDATASTRUCT takes.
  std::vector<uint8_t> data = record;
  COPYDATASTRUCT copy{kProgressRecordKind, static_cast<DWORD>(data.size()), data.data()};
  SendMessageW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(dialog), reinterpret_cast<LPARAM>(&copy));
  return true;
}

}  // namespace rnv
