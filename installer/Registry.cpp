/*
 * Records an installed client in Windows: registry values for the uninstall list, start-up, a link
 * scheme and a file type, plus shortcuts on the desktop and in the programs menu. Every registry
 * access goes through a CRegistryKey that lives for a single read or write and closes its handle
 * when it leaves scope. WriteClientRegistry and CreateClientShortcuts ignore the results of their
 * steps, so one failed entry does not stop the rest. CreateShortcut uses COM, which the calling
 * thread must have initialised. DeleteOldShortcuts belongs before CreateClientShortcuts, because
 * the names can coincide.
 */
#include "installer/Registry.h"

#include <filesystem>

#include "installer/WorkerThread.h"
#include "shell/shell.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/textconv.h"

namespace installer {

// kAppPathsKey and KillRelatedProcesses spell this file name out for themselves, so a rename has
// to reach them too.
const char16_t kClientFile[] = u"Quorvel.exe";
const char16_t kProductName[] = u"Quorvel";
const char16_t kInstallerVersion[] = u"10.3.0.253";
const char16_t kUninstallKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvel";
const char16_t kAppPathsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Quorvel.exe";
// Folders here are native paths; the registry keys keep the Windows separator.
const char16_t kSeparator = u'/';

namespace {
// The product name the earlier versions used for their shortcuts, whatever the language.
const char16_t kOldProductName[] = u"澜岫程";
const char16_t kHomePage[] = u"https://www.quorvel.example/";
const char16_t kPublisher[] = u"Quorvel";

// Opening an empty path under a predefined root can hand back the root itself; Close asks here so
// that such a handle is only forgotten, not closed.
bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

bool EndsWithSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}
}  // namespace

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  return EndsWithSeparator(folder) ? folder + name : folder + kSeparator + name;
}

std::u16string WithoutTrailing(std::u16string folder) {
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  return folder;
}

std::u16string ClientPathIn(const std::u16string& folder) { return JoinPath(folder, kClientFile); }

bool CRegistryKey::Open(HKEY root, const std::u16string& path, bool create) {
  // Dropping the old key first makes the object reusable. As key_ is set only on success, a failed
  // open leaves it closed, and later reads and writes report failure.
  Close();
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  // Any failed open leads to the create attempt, not just a missing key. RegCreateKeyExW also
  // makes missing parent keys.
  if (result != ERROR_SUCCESS && create)
    result = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return false;
  root_ = root;
  path_ = path;
  key_ = key;
  return true;
}

std::optional<std::u16string> CRegistryKey::ReadString(const std::u16string& name) const {
  if (!key_) return std::nullopt;
  DWORD size = 0;
  DWORD type = 0;
  // A null name addresses the key's default value.
  const char16_t* valueName = name.empty() ? nullptr : name.c_str();
  if (RegQueryValueExW(key_, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  // The first query gave only the size in bytes. The extra unit leaves room for an odd byte count:
  // 5 bytes give 2 + 1 units, which hold 6.
  std::u16string text(size / sizeof(char16_t) + 1, u'\0');
  DWORD capacity = static_cast<DWORD>(text.size() * sizeof(char16_t));
  if (RegQueryValueExW(key_, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &capacity) !=
      ERROR_SUCCESS)
    return std::nullopt;
  text.resize(std::min<size_t>(text.size(), capacity / sizeof(char16_t)));
  // Stored text normally includes its terminator: AB arrives as 6 bytes, so 3 units, and is cut to
  // 2 here.
  if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
  return text;
}

bool CRegistryKey::WriteString(const std::u16string& name, const std::u16string& text, bool expand) {
  if (!key_) return false;
  // String data is measured in bytes with its terminator: AB gives (2 + 1) * 2 = 6.
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  return RegSetValueExW(key_, name.empty() ? nullptr : name.c_str(), 0, expand ? 2u /* REG_EXPAND_SZ */ : REG_SZ,
                        reinterpret_cast<const BYTE*>(text.c_str()), bytes) == ERROR_SUCCESS;
}

void CRegistryKey::Close() {
  if (key_ && !IsPredefined(key_)) RegCloseKey(key_);
  // Makes a second call do nothing, as happens when the destructor follows an explicit Close.
  key_ = nullptr;
}

bool WriteRegistryString(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text,
                         bool expand) {
  CRegistryKey key;
  if (!key.Open(root, path, true)) return false;
  return key.WriteString(name ? name : u"", text, expand);
}

std::optional<std::u16string> ReadRegistryString(HKEY root, const std::u16string& path, const char16_t* name) {
  CRegistryKey key;
  if (!key.Open(root, path, false)) return std::nullopt;
  return key.ReadString(name ? name : u"");
}

void WriteClientRegistry(const std::u16string& dir) {
  // Plain concatenation, unlike ClientPathIn: C:/Q without its final separator would become
  // C:/QQuorvel.exe.
  const std::u16string client = dir + kClientFile;
  // App Paths lets the shell start the client by its bare file name.
  WriteRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, client, false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayName", u"澜岫程", false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayIcon", client, false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"UninstallString", dir + u"uninst.exe", false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion", kInstallerVersion, false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"URLInfoAbout", kHomePage, false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"Publisher", kPublisher, false);
  WriteRegistryString(HKEY_CLASSES_ROOT, u"Quorvel", nullptr, u"quorvelProtocol", false);
  // The presence of a value with this name marks the key as a link scheme; the open command below
  // receives the link as %1.
  WriteRegistryString(HKEY_CLASSES_ROOT, u"Quorvel", u"URL Protocol", client, true);
  WriteRegistryString(HKEY_CLASSES_ROOT, u"Quorvel\\DefaultIcon", nullptr, client + u",0", false);
  WriteRegistryString(HKEY_CLASSES_ROOT, u"Quorvel\\shell\\open\\command", nullptr,
                      u"\"" + client + u"\" \"%1\"", false);
  // The extension key only names a class; the icon and the open command hang on that class. In an
  // icon location a negative number is a resource id, not a position.
  WriteRegistryString(HKEY_CLASSES_ROOT, u".zqe", nullptr, u"Quorvel.zqe", false);
  WriteRegistryString(HKEY_CLASSES_ROOT, u"Quorvel.zqe\\DefaultIcon", nullptr, dir + u"ZARB.exe,-128", false);
  WriteRegistryString(HKEY_CLASSES_ROOT, u"Quorvel.zqe\\shell\\open\\command", nullptr, dir + u"ZARB.exe %1", false);
}

void WriteRunValue(const std::u16string& clientPath) {
  WriteRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"Quorvel",
                      u"\"" + clientPath + u"\" -start", false);
}

bool CreateShortcut(const std::u16string& target, const std::u16string& linkFile, const std::u16string& workingFolder,
                    const std::u16string& description, const std::u16string* icon) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return false;
  link->SetPath(target.c_str());
  link->SetDescription(description.c_str());
  link->SetShowCmd(5);
  link->SetWorkingDirectory(workingFolder.c_str());
  if (icon) link->SetIconLocation(icon->c_str(), 0);
  IPersistFile* file = nullptr;
  bool saved = false;
  // Saving goes through a second interface of the same object, so there are two references to
  // release, whatever Save answers.
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    saved = SUCCEEDED(file->Save(linkFile.c_str(), FALSE));
    file->Release();
  }
  link->Release();
  return saved;
}

namespace {
// Empty on failure; callers test for that before joining a name to it.
std::u16string ShellFolder(int id) {
  WCHAR path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, id, nullptr, 0, path))) return {};
  return std::u16string(qv::WideView(path));
}
}  // namespace

void CreateClientShortcuts(const std::u16string& folder, const std::u16string& clientPath, const std::u16string& name,
                           const std::u16string& uninstallText, const std::u16string& homeText) {
  const std::u16string icon = JoinPath(folder, u"setup_logo.ico");
  const std::u16string desktop = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
  const std::u16string programs = ShellFolder(CSIDL_COMMON_PROGRAMS);
  if (!desktop.empty()) CreateShortcut(clientPath, JoinPath(desktop, name + u".lnk"), folder, name, &icon);
  if (programs.empty()) return;
  const std::u16string group = JoinPath(programs, name);
  // The links below are saved into this folder, so it has to exist first. The result is ignored
  // because the call also fails when the folder is already there.
  CreateDirectoryW(group.c_str(), nullptr);
  CreateShortcut(clientPath, JoinPath(group, name + u".lnk"), folder, name, &icon);
  CreateShortcut(JoinPath(folder, u"uninst.exe"), JoinPath(group, uninstallText + u".lnk"), folder, uninstallText,
                 nullptr);
  const std::u16string webIcon = JoinPath(folder, u"web.ico");
  CreateShortcut(JoinPath(folder, u"homepage.url"), JoinPath(group, homeText + u".lnk"), folder, homeText, &webIcon);
}

// The old group name equals the Chinese product name in the translations. Run after
// CreateClientShortcuts with that name, this would remove the new group and desktop link as well.
void DeleteOldShortcuts() {
  const std::u16string programs = ShellFolder(CSIDL_COMMON_PROGRAMS);
  if (!programs.empty()) DeleteDirectory(JoinPath(programs, kOldProductName));
  const std::u16string desktop = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
  if (!desktop.empty()) DeleteFileW(JoinPath(desktop, std::u16string(kOldProductName) + u".lnk").c_str());
  // The user's own desktop, not the common one above. Links that are not there simply fail to
  // delete.
  const std::u16string own = ShellFolder(CSIDL_DESKTOPDIRECTORY);
  if (!own.empty())
    for (const char16_t* link : {u"曦.览讯.lnk", u"曦.覽訊.lnk", u"Dawn.Pulse.lnk"})
      DeleteFileW(JoinPath(own, link).c_str());
}

}  // namespace installer
