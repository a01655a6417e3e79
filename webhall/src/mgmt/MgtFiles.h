// The file functions of the channel image answers: an archive unpacked into a fresh temporary
// folder, the files below a folder, image files read whole, and the folder removed again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win32/wintypes.h"

namespace webhall {

// A new GUID text into a buffer of 256 characters: 0, else the id library's failure; 0 with
// the buffer untouched when the library or its GUID function is missing.
int CreateGuidText(WCHAR* buffer);
// Writes the archive to a temporary file and unpacks it into a new temporary folder (its path
// in `folder`); entries that would land outside the folder (absolute names, drives, ".."
// steps) are refused. 0, or -1 without bytes, without GUIDs, when the archive cannot be
// written, or when it would unpack to more than 64 MiB or 4096 entries (nothing of it is
// left then, and `folder` is empty).
int UnzipToTempFolder(std::u16string* folder, const BYTE* bytes, int count);
// Appends the full paths of the files below `path` (or `path` itself when it is a file); links
// are listed as files, never followed.
void GetFolderFiles(const std::u16string& path, std::vector<std::u16string>* files);
// The file name split at its last "." (not a leading one) and the file's bytes.
int LoadImageFile(const std::u16string& path, std::u16string* base, std::u16string* extension, BYTE** buffer,
                  size_t* size);
// The whole file in a new tracked-heap buffer: 0, or -1 (nothing handed out) for a missing,
// empty or unreadable file.
int GetImageFileBuffer(const std::u16string& path, BYTE** buffer, size_t* size);
// The text after the last separator ("/" or "\") when it stands after the first character.
std::u16string GetFileNameFromPath(const std::u16string& path);
// Removes the folder and everything below it. A link inside is removed itself; what it points
// to is never entered. True when the folder itself was removed.
bool DeleteFolder(const std::u16string& path);
// Formats into a buffer of 520 characters (cut to fit).
std::u16string FormatPathText(const char16_t* format, const std::u16string& first, const std::u16string& second);

}  // namespace webhall
