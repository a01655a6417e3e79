// The small window shown while a patch is moved over the client's files, and the move's
// own thread, which reports to the main window: WM_USER+106 when the move needs the
// updater elevated, WM_USER+102 (start the client) otherwise.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "winui/winui.h"

namespace rnv {

constexpr UINT kMsgRestartElevated = WM_USER + 106;

class CEMDlgInstall {
 public:
  ~CEMDlgInstall();
  // Shows the window with text 44 and starts the move from the source folder (created
  // when missing) into the destination; the result is posted to `owner`.
  void Start(HWND owner, const std::string& source, const std::string& destination);
  void Hide() { visible_ = false; }
  bool Visible() const { return visible_; }
  const std::string& Label() const { return label_; }
  // Waits for the move's thread, when one runs.
  void Join();

 private:
  std::thread mover_;
  bool visible_ = false;
  std::string label_;
};

}  // namespace rnv
