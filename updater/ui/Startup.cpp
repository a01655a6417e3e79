/*
 * Takes one updater process from its command line to its end. The start values decide whether it
 * may run beside another updater; if not, it hands its request to the running dialog's window and
 * leaves. Otherwise it creates the dialog and dispatches messages until that ends.
 */
#include "updater/ui/Startup.h"

#include "updater/app/RenovoApp.h"
#include "updater/common/Log.h"
#include "updater/ui/DlgMain.h"
#include "win32/error.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "winui/session.h"
#include "winui/winui.h"

namespace rnv {
namespace {

// The updater's dialog is known by a window property, not its title; FALSE stops the search at the
// first match.
BOOL CALLBACK FindRunningDialog(HWND window, LPARAM param) {
  if (GetPropW(window, qv::Utf8ToUtf16(kInstanceName).c_str()) == reinterpret_cast<HANDLE>(0x79)) {
    *reinterpret_cast<HWND*>(param) = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (!mutex_) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

bool SingleInstance::Claim(StartValues& values) {
  // The install instance works for an updater that is still running, so it takes no mutex, but it
  // needs a version.
  if (values.startMode == 5) return !values.newestVersion.empty();
  const std::u16string name = qv::Utf8ToUtf16(kInstanceName);
  // Opened only to learn whether the name exists.
  if (HANDLE existing = OpenMutexW(0x1F0001, FALSE, name.c_str())) {
    CloseHandle(existing);
  } else {
    mutex_ = CreateMutexW(nullptr, TRUE, name.c_str());
    return true;
  }
  HWND running = nullptr;
  EnumWindows(&FindRunningDialog, reinterpret_cast<LPARAM>(&running));
  // The mutex exists but no dialog does: only mode 3 goes on, without owning the mutex.
  if (!running) return values.startMode == 3;
  const int kind = HandOverKind(values.startMode);
  if (values.startMode == 6) return false;  // silently
  if (kind != 0) {  // the other modes only bring it up
    std::vector<uint8_t> record = UpdateCopyDataInfo(values.startMode, values.updateMode);
    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(kind), static_cast<DWORD>(record.size()), record.data()};
    // SendMessageW returns after the receiver has handled the message, so the local record lives
    // long enough.
    SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
  }
  SetForegroundWindow(running);
  return false;
}

int RunUpdater(const std::string& commandLine) {
  CRenovoApp app;
  if (!app.InitInstance(commandLine)) return 0;
  StartValues values = app.Values();
  // Declared before the dialog, so the mutex is released after the dialog is destroyed.
  SingleInstance instance;
  if (!instance.Claim(values)) return 0;
  CDlgMain::Options options;
  options.installedVersion = GetInstalledClientVersion(values);
  CDlgMain dialog(values, options);
  if (!dialog.Create()) return 0;
  MSG message;
  while (!dialog.Ended() && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  // The application starts the client when it ends.
  app.SetExitStarts(dialog.StartClient(), dialog.Values());
  return 0;
}

}  // namespace rnv
