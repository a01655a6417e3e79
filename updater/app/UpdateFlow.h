// The update flow's steps that do not depend on the dialog: the check task, the package task
// built from the check's answer, the record of an applied update, and the acceptance of
// records from other updater instances.
#pragma once

#include <cstdint>
#include <string>

#include "updater/core/DownloadTask.h"
#include "updater/core/Settings.h"

namespace rnv {

class UpdateDescriptor;

extern const char kCheckFileName[];  // "quorvel-win-client-config.json"

// The check job for the HTTP worker (answer in the user's temporary folder).
DownloadTask MakeCheckTask(const UpdateRequestValues& values);
// The package job: type 1 into the newest version's folder for a full package, type 3 into
// its Patch folder for a patch; a folder part of the package name is kept under it.
DownloadTask MakePackageTask(const UpdateDescriptor& descriptor, bool fullPackage);
// general_config id 28 when both versions are known and differ and there was an update;
// an empty source means the LAN. 0 written, 1 nothing to write, -1 failed.
int RecordAppliedUpdate(const std::string& installed, const std::string& newest, int decision,
                        const std::string& source);
// A WM_COPYDATA record from another instance: at least 72 bytes and the caller-proof text.
bool AcceptCopyData(const void* data, uint32_t size);

}  // namespace rnv
