// The updater's folder layout under the machine-wide application-data folder, and the file
// and folder helpers its parts share. Paths are native UTF-8 paths.
#pragma once

#include <cstdint>
#include <atomic>
#include <string>

namespace rnv {

// The update root ("<common app data>/Quorvel/Update"), created on demand.
std::string UpdateRootFolder();
std::string BinFolder();
// "<root>/v<version>"; created unless pathOnly.
std::string VersionFolder(const std::string& version, bool pathOnly = false);
std::string PatchFolder(const std::string& version);
// The unpack folder of patches.
std::string UpdateTempFolder();
// The user's temporary folder without a trailing separator (not created).
std::string DownloadFolder();
// Removes every subfolder of the update root except "v<version>" and "Bin" (any case).
void CleanUpdateFolder(const std::string& version);

bool RemoveFolderTree(const std::string& path);
bool CreateFolderTree(const std::string& path);
bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);
// The part before the last separator, empty when there is none.
std::string FolderOfPath(const std::string& path);
// 1 for a file, the number of files below a folder, 0 when missing.
int64_t FileCount(const std::string& path);
// "1 KB" below 1024 bytes, else "<n> KB" rounded half away from zero.
std::string SizeText(int64_t bytes);
// The first file in the tree whose size and MD5 match; empty when none (or for an empty
// folder, hash or a size of 0).
std::string FindFileBySizeAndDigest(const std::string& folder, int64_t size, const std::string& hash,
                                    const std::atomic<bool>* cut = nullptr);
// The number of files below the folder that the LAN exchange took; 0 for no folder.
int ShareFolderTree(const std::string& path);
// Every byte of a file; false when it is missing or empty.
bool ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace rnv

namespace rnv {
// The updater's own folder (that of its program file); tests point it elsewhere.
std::string OwnFolder();
void SetOwnFolder(const std::string& folder);
}  // namespace rnv
