/*
 * Turns the values of an update request, and later the descriptor that answers it, into download
 * tasks, and records the outcome. The check task comes first, the descriptor then yields the
 * package task, and an applied update ends in a single WriteUpdateRecord call. These functions
 * keep no state of their own, so the steps are linked only by what the caller passes on.
 */
#include "updater/app/UpdateFlow.h"

#include <cstring>

#include "updater/app/CommandLine.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/UpdateDescriptor.h"
#include "win32/module.h"

namespace rnv {

const char kCheckFileName[] = "quorvel-win-client-config.json";

DownloadTask MakeCheckTask(const UpdateRequestValues& values) {
  DownloadTask task;
  task.skipExistingCheck = 1;
  task.type = DownloadTask::kCheck;
  task.url = values.url;
  task.version = values.version;
  task.uid = values.uid;
  task.cid = values.cid;
  task.clientConfigVer = values.clientConfigVer;
  task.productConfigVer = values.productConfigVer;
  task.lang = values.lang;
  task.fileName = task.key = kCheckFileName;
  task.targetFolder = DownloadFolder();
  return task;
}

DownloadTask MakePackageTask(const UpdateDescriptor& descriptor, bool fullPackage) {
  DownloadTask task;
  task.type = fullPackage ? DownloadTask::kFullPackage : DownloadTask::kPatchKeep;
  task.url = descriptor.downloadUrl;
  task.key = descriptor.name;
  task.expectedSize = std::strtoll(descriptor.size.c_str(), nullptr, 10);
  task.expectedHash = task.packageHash = descriptor.hash;
  // strtoll gives 0 for empty or non-numeric text; totalSize never goes below 0, while
  // expectedSize keeps the parsed value.
  task.totalSize = task.expectedSize > 0 ? task.expectedSize : 0;
  task.resume = 1;
  std::string folder = fullPackage ? VersionFolder(descriptor.version) : PatchFolder(descriptor.version);
  // The name win/x64/setup.cab gives the file name setup.cab and the sub-folder win/x64; a name
  // without a slash goes straight into the folder.
  const size_t slash = descriptor.name.rfind('/');
  task.fileName = slash == std::string::npos ? descriptor.name : descriptor.name.substr(slash + 1);
  if (slash != std::string::npos && slash > 0) {
    const std::string sub = descriptor.name.substr(0, slash);
    // The folder part stays below the target: no step may climb out of it.
    if (sub.find("..") == std::string::npos && sub[0] != '/' && sub[0] != '\\') folder = qv::JoinPath(folder, sub);
  }
  task.targetFolder = folder;
  return task;
}

int RecordAppliedUpdate(const std::string& installed, const std::string& newest, int decision,
                        const std::string& source) {
  if (installed.empty() || newest.empty() || installed == newest) return 1;
  if (decision != UpdateDescriptor::kFullPackage && decision != UpdateDescriptor::kPatch) return 1;
  // Installed 1.0, newest 1.1, a patch and no source are stored as 1.0,1.1,lan,patch.
  return WriteUpdateRecord(installed, newest, source.empty() ? "lan" : source,
                           decision == UpdateDescriptor::kFullPackage ? "cab" : "patch");
}

bool AcceptCopyData(const void* data, uint32_t size) {
  // The size is checked first so that the 64-byte comparison stays inside the record.
  if (!data || size < 72) return false;
  const char* proof = static_cast<const char*>(data);
  return std::strncmp(proof, kCallerProof, 64) == 0;
}

}  // namespace rnv
