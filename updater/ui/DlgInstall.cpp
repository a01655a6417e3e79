/*
 * Moves a patch folder on a thread of its own, so that the window's messages go on meanwhile, and
 * posts the outcome to the owner. Join comes before each start and on destruction, because a
 * joinable std::thread may be neither assigned over nor destroyed.
 */
#include "updater/ui/DlgInstall.h"

#include "updater/app/Texts.h"
#include "updater/common/Log.h"
#include "updater/core/Folders.h"
#include "updater/core/PatchMove.h"

namespace rnv {

CEMDlgInstall::~CEMDlgInstall() { Join(); }

void CEMDlgInstall::Join() {
  if (mover_.joinable()) mover_.join();
}

void CEMDlgInstall::Start(HWND owner, const std::string& source, const std::string& destination) {
  label_ = GetText(44);
  visible_ = true;
  Join();
  mover_ = std::thread([owner, source, destination] {
    CreateFolderTree(source);
    const int result = MoveFolderTree(source, destination, true);
    WriteLog("patch move %s -> %s: %d", source.c_str(), destination.c_str(), result);
    if (result == 20)
      PostMessageW(owner, kMsgRestartElevated, 0, 0);
    else
      PostMessageW(owner, WM_USER + 102, 0, 1);
  });
}

}  // namespace rnv
