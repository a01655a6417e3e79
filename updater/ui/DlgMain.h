// The updater's main window and the owner of the update flow: the check, the decision on its
// answer, the package download (LAN first, then HTTP), the retries, the hand-over records of
// other instances and the patch install. The window is headless: controls are records kept
// by id, message boxes are logged and answered from a queue, timers are the window's own
// (WM_TIMER through the message loop on the process clock); the notification icon, the
// system menu and the about box go through the shell's and the window system's stand-ins.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "updater/app/CommandLine.h"
#include "updater/core/DownloadTask.h"
#include "updater/ui/DlgControl.h"
#include "updater/ui/DlgInstall.h"
#include "updater/ui/HyperLink.h"
#include "updater/ui/TrayIcon.h"
#include "winui/winui.h"
#include "winui/timer.h"

namespace rnv {

class CEMDownloadThread;
class CEMSwitchDownloadThread;

// Control ids of the main dialog.
enum MainDlgControl : int {
  kIdClose = 3,
  kIdNotes = 1001,
  kIdStatus = 1000,
  kIdHomeLink = 1002,
  kIdProgress = 1003,
  kIdAction = 1004,
  kIdDownloadLink = 1005,
  kIdHintTail = 1006,
  kIdHomeLabel = 1007,
  kIdHintHead = 1008,
};

// Messages of the main dialog.
constexpr UINT kMsgHttpNotice = WM_USER + 100;
constexpr UINT kMsgTray = WM_USER + 101;
constexpr UINT kMsgClose = WM_USER + 102;
constexpr UINT kMsgPatchUnpacked = WM_USER + 104;
constexpr UINT kMsgInstallInstance = WM_USER + 105;
constexpr UINT kMsgLanNotice = WM_USER + 107;
constexpr UINT kTimerClientExit = 10;
constexpr UINT kTimerRetry = 12;
constexpr UINT kTimerSelfWatch = 13;
// The system menu's about entry (system commands 16 to 31 open the about box).
constexpr UINT kIdmAboutBox = 16;

#ifndef WM_COMMAND
#define WM_COMMAND 0x0111u
#endif
#ifndef WM_TIMER
#define WM_TIMER 0x0113u
#endif

struct DlgMessageBox {
  std::string text;
  std::string title;
  unsigned style = 0;
};

// Message box styles as the desktop has them.
constexpr unsigned kMbOkCancel = 0x1, kMbIconError = 0x10, kMbIconQuestion = 0x20, kMbIconInformation = 0x40;
constexpr int kIdOk = 1, kIdCancel = 2;

class CDlgMain {
 public:
  enum FlowState {
    kIdle = 0, kChecking, kFound, kDownloading, kDownloaded, kInstalling,
    kCheckFailed, kDownloadFailed, kInstallFailed,
  };
  struct Options {
    std::string installedVersion;  // the client's installed version
    bool lanExchange = true;       // offer the first attempt of a package to the LAN exchange
  };
  struct FileEntry {
    uint8_t fullPackage = 1;
    int32_t state = 0;  // 0 waiting, 1 downloading, 2 downloaded, 3 failed
    std::string size, md5, name, path;
  };

  CDlgMain(const StartValues& values, Options options);
  ~CDlgMain();
  // Creates the window and runs the set-up step; false when the window could not be made.
  bool Create();
  HWND Window() const { return window_; }

  // What a user does.
  void ClickAction() { Command(kIdAction); }
  void ClickClose() { Command(kIdClose); }
  void QueueMessageBoxAnswer(int answer) { answers_.push_back(answer); }

  // What tests and the application observe.
  const DlgControl& Control(int id) { return controls_[id]; }
  const std::vector<DlgMessageBox>& MessageBoxes() const { return boxes_; }
  int State() const { return state_; }
  bool Visible() const { return visible_; }
  bool ShowPermission() const { return showPermission_; }
  bool Ended() const { return ended_; }       // OnOK or OnCancel ended the dialog
  bool QuitPosted() const { return quit_; }   // the updater quits without the dialog's end
  bool StartClient() const { return startClient_; }
  int RetryCount() const { return retryCount_; }
  bool TimerRunning(UINT id) const { return timers_.count(id) != 0; }
  bool TrayShown() const { return trayShown_; }
  std::string TrayTip() const { return tray_.Tip(); }
  std::string Balloon() const { return tray_.Balloon(); }
  // The home-page link (1002) and the download-page link (1005).
  CHyperLink& Link(int id) { return id == kIdHomeLink ? homeLink_ : downloadLink_; }
  const std::map<std::string, FileEntry>& Entries() const { return entries_; }
  const std::string& DownloadSource() const { return downloadSource_; }
  const StartValues& Values() const { return values_; }
  void SetShowPermission(bool on) { showPermission_ = on; }
  void SetNewestVersion(const std::string& version) { newestVersion_ = values_.newestVersion = version; }

  // The install step once the package is downloaded (and of an install at once); when a
  // test sets it, it takes the place of the dialog's own install.
  std::function<void(CDlgMain&, bool startClient)> install;
  // The process ids of the client's windows (windows with "vuv_win_instance" = 0xE1).
  std::function<std::vector<DWORD>()> collectClientProcesses;
  // The install of every downloaded entry: a full package by its setup program once the
  // client has ended, a patch unpacked and moved over the client's files.
  void Install(bool startClient);
  // Mode 3 and record 202: places the patch downloaded before, unless the client runs.
  void InstallAtOnce();
  void FailInstall();
  // A patch install is under way: progress records (kind 300) are taken.
  void BeginPatchInstall() { state_ = kInstalling; }
  // Moves the downloaded patch over the client's files on a thread of its own, with the
  // install window shown; the result arrives as WM_USER+102 or WM_USER+106.
  void StartPatchMove();
  const CEMDlgInstall* InstallDialog() const { return installDlg_.get(); }
  bool ElevationRequested() const { return elevationRequested_; }
  // The update's files are offered to the LAN's updaters: the dialog stays to serve them.
  bool Serving() const { return serving_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void Command(int id);
  void OnAction();
  void OnCloseButton();
  void OnOK();
  void OnCancel();
  void TeardownFlow();
  void OnTimer(UINT id);
  LRESULT OnCopyData(const COPYDATASTRUCT* data);
  void OnNotice(bool lan, int kind, DownloadTask* heapTask);
  void OnJobFinished(const DownloadTask& task, bool success);

  void StartCheck();
  void OnCheckResult(const std::string& answerPath);
  void OnCheckFailure();
  void StartDownload(bool retry);
  void OnDownloadFailure();
  void OnPackageDone(const DownloadTask& task);
  void RefreshProgress();
  void Show();
  void Hide();
  void ShowInFront();
  void Quit();
  int MessageBox(const std::string& text, unsigned style);
  void SetText(int id, const std::string& text) { controls_[id].text = text; }
  void Enable(int id, bool on) { controls_[id].enabled = on; }
  void SetTimer(UINT id);
  void KillTimer(UINT id);
  void InstallFullPackage(const FileEntry& entry, bool startClient);
  void StartPatchUnpack(const FileEntry& entry, bool startClient);
  void RunPatchInstall(bool startClient);
  void CompleteInstall(bool reboot, bool deferred);
  void RunInstallInstance();
  bool ServePeers(bool updateAvailable);
  bool WaitForClientExit(bool patch);
  void OnClientExitTick();
  std::vector<DWORD> ClientProcesses();
  std::string PackagePath(const FileEntry& entry) const;
  void ShowBalloon(const std::string& text);
  void SetTrayTip(const std::string& text) { tray_.UpdateTip(text); }
  void WriteAppliedUpdate();
  bool AnyDownloadedFileExists() const;

  StartValues values_;
  Options options_;
  HWND window_ = nullptr;
  std::map<int, DlgControl> controls_;
  std::vector<DlgMessageBox> boxes_;
  std::deque<int> answers_;
  std::map<UINT, bool> timers_;
  int state_ = kIdle;
  bool visible_ = false;
  bool showPermission_ = true;
  bool ended_ = false;
  bool quit_ = false;
  bool startClient_ = false;
  int retryCount_ = 0;
  bool trayShown_ = false;
  CTrayIcon tray_;
  HICON icon_ = nullptr;
  UINT taskbarMessage_ = 0;
  CHyperLink homeLink_, downloadLink_;
  std::map<std::string, FileEntry> entries_;
  std::string downloadSource_;
  int64_t totalSize_ = 0, doneSize_ = 0;
  std::string newestVersion_;
  int decision_ = 0;
  bool lanJobs_ = false;
  bool elevationRequested_ = false;
  bool serving_ = false;
  std::unique_ptr<CEMDlgInstall> installDlg_;
  std::vector<DWORD> clientProcesses_;
  int exitTicks_ = 0;
  bool exitWaitIsPatch_ = false;
  uint32_t unpackJob_ = 0;
  HANDLE unpackThread_ = nullptr;
  std::unique_ptr<CEMDownloadThread> http_;
  std::unique_ptr<CEMSwitchDownloadThread> lan_;
};

}  // namespace rnv
