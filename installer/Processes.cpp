#include "installer/Processes.h"

#include <cwctype>
#include <vector>

#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/textconv.h"

namespace installer {

namespace {

// The leading component of `text` (before the first '.'), removed from it.
std::u16string CutComponent(std::u16string& text) {
  const size_t dot = text.find(u'.');
  std::u16string component = dot == std::u16string::npos ? text : text.substr(0, dot);
  text = dot == std::u16string::npos ? std::u16string() : text.substr(dot + 1);
  return component;
}

// The C library's text-to-long rule: blanks, a sign, then digits; no digits gives 0.
long ToLong(const std::u16string& text) { return std::strtol(qv::Utf16ToUtf8(text).c_str(), nullptr, 10); }

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return text;
}

}  // namespace

int CompareVersion(const std::u16string& a, const std::u16string& b) {
  std::u16string restA = a, restB = b;
  for (;;) {
    const std::u16string partA = CutComponent(restA);
    const std::u16string partB = CutComponent(restB);
    const long numberA = ToLong(partA), numberB = ToLong(partB);
    if (numberA > numberB) return 1;
    if (numberA < numberB) return -1;
    if (partA.empty() || partB.empty()) return 0;
  }
}

int CountProcesses(const std::u16string& name, bool terminate) {
  const std::u16string target = Lower(name);
  std::vector<DWORD> ids(1024);
  DWORD bytes = 0;
  if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return 0;
  ids.resize(bytes / sizeof(DWORD));
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  for (DWORD id : ids) {
    if (id == self) continue;
    const DWORD access = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | (terminate ? PROCESS_TERMINATE : 0u);
    HANDLE process = OpenProcess(access, FALSE, id);
    if (!process) continue;
    WCHAR base[260] = {};
    if (GetModuleBaseNameW(process, nullptr, base, 260) > 0) {
      // The whole name must match: a substring test would end any program whose name
      // happens to lie inside the client's (such as "l.exe").
      if (Lower(std::u16string(qv::WideView(base))) == target) {
        ++count;
        if (terminate) TerminateProcess(process, 0);
      }
    }
    CloseHandle(process);
  }
  return count;
}

void KillRelatedProcesses() {
  for (const char16_t* name : {u"Quorvel.exe", u"uninst.exe", u"ZARB.exe", u"rnv.exe", u"vqk.exe", u"KTExternal.exe"})
    CountProcesses(name, true);
}

}  // namespace installer
