// What the installer writes into the registry and the shell for the client.
#pragma once

#include <optional>
#include <string>

#include "win32/registry.h"

namespace installer {

// A registry key opened with full access; created on open when asked. A predefined root
// is never closed.
class CRegistryKey {
 public:
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  bool Open(HKEY root, const std::u16string& path, bool create);
  // The text of a string value (any type is read as text); nullopt when it cannot be read.
  std::optional<std::u16string> ReadString(const std::u16string& name) const;
  bool WriteString(const std::u16string& name, const std::u16string& text, bool expand);
  void Close();

 private:
  HKEY root_ = nullptr;
  std::u16string path_;
  HKEY key_ = nullptr;
};

bool WriteRegistryString(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text,
                         bool expand);
std::optional<std::u16string> ReadRegistryString(HKEY root, const std::u16string& path, const char16_t* name);

// The client's entries for an install folder that ends with a separator.
void WriteClientRegistry(const std::u16string& installFolder);
// Start with Windows: the quoted client path and " -start".
void WriteRunValue(const std::u16string& clientPath);

// One shell link; false when it cannot be made.
bool CreateShortcut(const std::u16string& target, const std::u16string& linkFile, const std::u16string& workingFolder,
                    const std::u16string& description, const std::u16string* icon);
// The four shortcuts of a finished installation. `name`, `uninstallText` and `homeText`
// are the translated product name and link titles.
void CreateClientShortcuts(const std::u16string& folder, const std::u16string& clientPath, const std::u16string& name,
                           const std::u16string& uninstallText, const std::u16string& homeText);
// The shortcuts an earlier installation left.
void DeleteOldShortcuts();

// The client path of a folder: the folder, a separator unless it ends with one, and the
// client program.
std::u16string ClientPathIn(const std::u16string& folder);
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);
// A folder without the Windows separators at its end, then without native ones (a lone "/" stays).
std::u16string WithoutTrailing(std::u16string folder);

extern const char16_t kClientFile[];      // "Quorvel.exe"
extern const char16_t kProductName[];     // "Quorvel"
extern const char16_t kInstallerVersion[];  // "10.3.0.253"
extern const char16_t kUninstallKey[];
extern const char16_t kAppPathsKey[];
extern const char16_t kSeparator;  // this platform's path separator

}  // namespace installer
