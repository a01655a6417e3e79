/*
 * Drives an update through check, download and install from one window, whose controls are records
 * in controls_ rather than child windows. The workers' notices arrive as messages that Proc hands
 * to Handle; OnNotice and OnJobFinished turn them into steps, with state_ and entries_ deciding
 * the next one. A failed check or download is repeated by timer a limited number of times before
 * the user is asked. OnOK and OnCancel tear the flow down, then either end the dialog or keep it
 * to serve peers. Create must come first, since the notices, timers and copy-data requests need
 * its window.
 */
#include "updater/ui/DlgMain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/app/ClientNotice.h"
#include "updater/app/PatchInstall.h"
#include "updater/app/RenovoApp.h"
#include "updater/app/Texts.h"
#include "updater/app/UpdateFlow.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/DownloadWorkers.h"
#include "updater/core/Folders.h"
#include "updater/core/Settings.h"
#include "updater/core/Unzip.h"
#include "updater/core/UpdateDescriptor.h"
#include "updater/lan/Exchange.h"
#include "updater/ui/AboutDlg.h"
#include "winui/menu.h"
#include "winui/session.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

constexpr char16_t kClassName[] = u"RnvMainDialog";
// The notification icon of Windows XP and later (130 before).
constexpr int kTrayIconResource = 131;
constexpr UINT kBalloonTimeoutMs = 300000;
constexpr WORD kStaticClicked = 0;  // STN_CLICKED
// The mouse events of the icon that bring the dialog up: WM_LBUTTONDOWN to WM_RBUTTONDBLCLK.
constexpr LPARAM kLeftButtonDown = 0x0201, kRightButtonDoubleClick = 0x0206;

// The host part of an HTTP or HTTPS address, else the whole address.
std::string SourceOf(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    const size_t length = std::strlen(scheme);
    if (url.size() > length && strncasecmp(url.c_str(), scheme, length) == 0) {
      const std::string rest = url.substr(length);
      // Cuts off the port, path, query and fragment as well: after the scheme, host:80/x?y gives
      // host.
      const size_t end = rest.find_first_of(":/?#");
      return end == std::string::npos ? rest : rest.substr(0, end);
    }
  }
  return url;
}

// The format must hold exactly two %s. A result longer than 1023 bytes is cut off, not refused.
std::string Format(const char* format, const std::string& a, const std::string& b) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, a.c_str(), b.c_str());
  return buffer;
}

}  // namespace

CDlgMain::CDlgMain(const StartValues& values, Options options) : values_(values), options_(std::move(options)) {
  http_ = std::make_unique<CEMDownloadThread>();
  // In mode 5, or with the exchange switched off, lan_ stays null, so every use of it has to be
  // tested first. The destructor uses the same test to pair Switch_Start with Switch_Stop.
  if (values_.startMode != 5 && options_.lanExchange) {
    lan_ = std::make_unique<CEMSwitchDownloadThread>();
    lan::Switch_Start();
  }
}

CDlgMain::~CDlgMain() {
  // The window goes first, while the members still exist: DestroyWindow runs the WM_DESTROY branch
  // of Handle at once, and that uses the workers, the tray icon and the install window. The stops
  // below also cover a dialog whose window was never created.
  if (window_ && IsWindow(window_)) DestroyWindow(window_);
  http_->Stop();
  if (lan_) {
    lan_->Stop();
    lan::Switch_Stop();
  }
}

bool CDlgMain::Create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &CDlgMain::Proc;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  window_ = CreateWindowExW(0, kClassName, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
  if (!window_) return false;
  // These modes start hidden until the flow shows the dialog.
  const int mode = values_.startMode;
  showPermission_ = !(mode == 1 || mode == 3 || mode == 4 || mode == 5 || mode == 6);
  OnInitDialog();
  // OnInitDialog may already have ended the dialog, as in mode 6, so ended_ is tested before
  // showing it. It may also have granted the permission itself by calling Show.
  if (showPermission_ && !ended_) Show();
  return true;
}

LRESULT CALLBACK CDlgMain::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // The object given to CreateWindowExW is kept with the window, so that later messages find it.
    // WM_DESTROY clears it, and from then on messages take the branch without an object.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return TRUE;
  }
  auto* self = reinterpret_cast<CDlgMain*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) {
    // Notices that outlive the dialog still carry a task to free.
    if ((message == kMsgHttpNotice || message == kMsgLanNotice) && lParam)
      delete reinterpret_cast<DownloadTask*>(lParam);
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->Handle(message, wParam, lParam);
}

LRESULT CDlgMain::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kMsgHttpNotice:
    case kMsgLanNotice:
      OnNotice(message == kMsgLanNotice, static_cast<int>(wParam), reinterpret_cast<DownloadTask*>(lParam));
      return 0;
    case WM_COMMAND: {
      const int id = static_cast<int>(wParam & 0xFFFF);
      // A link's click comes back to the link itself.
      if ((id == kIdHomeLink || id == kIdDownloadLink) && ((wParam >> 16) & 0xFFFF) == kStaticClicked)
        Link(id).OnClicked();
      else
        Command(id);
      return 0;
    }
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of a system command itself, so they are masked off. The
      // menu item's id must therefore have those bits clear to match here.
      if ((wParam & 0xFFF0) != kIdmAboutBox) return DefWindowProcW(window_, message, wParam, lParam);
      CAboutDlg(window_).DoModal();
      return 0;
    case WM_TIMER:
      OnTimer(static_cast<UINT>(wParam));
      return 0;
    case kMsgTray:
      // Any mouse button event or a click on the balloon brings the dialog up.
      if ((lParam >= kLeftButtonDown && lParam <= kRightButtonDoubleClick) || lParam == NIN_BALLOONUSERCLICK)
        ShowInFront();
      return 0;
    case kMsgClose:
      // The flag is set before OnOK, which reads it: when the dialog stays to serve peers, OnOK
      // starts the client itself and clears the flag. When the dialog ends, the flag is left set.
      startClient_ = lParam != 0;
      Hide();
      trayShown_ = false;
      tray_.ShowIcon(nullptr);
      if (installDlg_) installDlg_->Hide();
      OnOK();
      return 0;
    case kMsgRestartElevated: {
      // The relaunch repeats the move with the rights it lacked.
      elevationRequested_ = true;
      const std::string self = OwnProgramPath();
      WriteLog("start admin update program filepath = %s startmode = %d mainprogrampath = %s", self.c_str(),
               values_.startMode, GetClientProgramPath(values_).c_str());
      StartUpdaterElevated(SixKeyLine(values_));
      Quit();
      return 0;
    }
    case kMsgInstallInstance:
      RunInstallInstance();
      return 0;
    case kMsgPatchUnpacked:
      unpackJob_ = 0;  // the job has ended
      if (wParam) {
        state_ = kDownloaded;
        RunPatchInstall(lParam != 0);
      } else {
        FailInstall();
      }
      return 0;
    case WM_COPYDATA:
      return OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    case WM_DESTROY:
      if (values_.startMode != 5) RemovePropW(window_, qv::Utf8ToUtf16(kInstanceName).c_str());
      // Workers, timers and the unpack job are stopped before the window's pointer to this object
      // is cleared at the end, so none of them can call into an object that is going away. Joining
      // the install window's thread means that closing waits for a running file move to finish.
      http_->Stop();
      http_->SetOwner(nullptr, 0);
      if (lan_) {
        lan_->Stop();
        lan_->SetOwner(nullptr, 0);
      }
      KillTimer(kTimerSelfWatch);
      KillTimer(kTimerRetry);
      KillTimer(kTimerClientExit);
      if (unpackJob_) CancelUnzipJob(unpackJob_);
      if (unpackThread_) CloseHandle(unpackThread_);
      unpackJob_ = 0;
      unpackThread_ = nullptr;
      entries_.clear();
      UpdateDescriptor::Instance().Reset();
      trayShown_ = false;
      tray_.ShowIcon(nullptr);
      if (installDlg_) installDlg_->Join();
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      return 0;
    // The registered message is 0 if registration failed, and WM_NULL is 0 too, hence the test for
    // a nonzero value.
    default:
      // The shell has started again: its notification area is empty.
      if (message == taskbarMessage_ && taskbarMessage_ && trayShown_) tray_.OnTaskbarCreated();
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

void CDlgMain::OnInitDialog() {
  homeLink_.Subclass(&controls_[kIdHomeLink]);
  downloadLink_.Subclass(&controls_[kIdDownloadLink]);
  if (const std::string about = GetText(40); !about.empty()) {
    HMENU menu = GetSystemMenu(window_, FALSE);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kIdmAboutBox, qv::Utf8ToUtf16(about + "(&A)...").c_str());
  }
  icon_ = LoadIconW(nullptr, MAKEINTRESOURCEW(kTrayIconResource));
  // Mode 5 leaves the window without this mark; in the other modes WM_DESTROY takes the property
  // off again.
  if (values_.startMode != 5) SetPropW(window_, qv::Utf8ToUtf16(kInstanceName).c_str(), reinterpret_cast<HANDLE>(0x79));
  controls_[kIdProgress] = DlgControl{};
  controls_[kIdProgress].visible = false;
  controls_[kIdProgress].rangeLow = 1;
  SetWindowTextW(window_, qv::Utf8ToUtf16(GetText(1)).c_str());
  SetText(kIdAction, GetText(5));
  SetText(kIdClose, GetText(4));
  SetText(kIdHomeLabel, GetText(43) + ":");
  const std::string& language = UpdateDescriptor::Instance().language;
  SetText(kIdHomeLink, kProductHomePage);
  homeLink_.AssignUrl(ProductLink(language));
  SetText(kIdHintHead, GetText(48));
  SetText(kIdDownloadLink, GetText(50));
  downloadLink_.AssignUrl(DownloadPage(language));
  downloadLink_.SetColours(Rgb(251, 134, 56), Rgb(85, 26, 139), Rgb(255, 0, 0));
  SetText(kIdHintTail, GetText(49));
  const HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
  homeLink_.SetLinkCursor(hand);
  downloadLink_.SetLinkCursor(hand);
  taskbarMessage_ = RegisterWindowMessageW(u"TaskbarCreated");
  tray_.SetOwner(window_, kMsgTray);
  if (values_.startMode == 0) {
    trayShown_ = true;
    tray_.ShowIcon(icon_);
  }
  // The owners are set before the switch below starts any job, because notices need a window to go
  // to.
  http_->SetOwner(window_, kMsgHttpNotice);
  if (lan_) lan_->SetOwner(window_, kMsgLanNotice);
  switch (values_.startMode) {
    case 5:
      SetTimer(kTimerSelfWatch);
      // Posted rather than called, so that the install runs from the message loop after Create has
      // returned. The timer meanwhile watches the window named in the start values and quits once
      // it is gone.
      PostMessageW(window_, kMsgInstallInstance, 0, 0);
      break;
    case 6:
      OnCancel();
      break;
    case 3:
      // When the install hook is set, it takes the place of the built-in install, here and
      // wherever else an install begins.
      if (install)
        install(*this, false);
      else
        InstallAtOnce();
      break;
    default:
      StartCheck();
  }
}

void CDlgMain::Show() {
  showPermission_ = true;
  visible_ = true;
  ShowWindow(window_, SW_SHOWNORMAL);
}

void CDlgMain::Hide() {
  visible_ = false;
  ShowWindow(window_, SW_HIDE);
}

void CDlgMain::ShowInFront() {
  Show();
  SetForegroundWindow(window_);
}

void CDlgMain::ShowBalloon(const std::string& text) {
  // A balloon belongs to a notification icon, so the icon is put up first. It stays there
  // afterwards, and trayShown_ lets it be restored when the shell restarts.
  trayShown_ = true;
  tray_.ShowIcon(icon_);
  tray_.ShowBalloonText(text, kBalloonTimeoutMs, NIIF_INFO, GetText(8));
}

void CDlgMain::Quit() {
  quit_ = true;
  PostQuitMessage(0);
}

int CDlgMain::MessageBox(const std::string& text, unsigned style) {
  // No box appears: the text is recorded and the answer comes from the front of the queue. With an
  // empty queue the answer is OK, so a question such as the one in OnCloseButton counts as
  // confirmed.
  boxes_.push_back({text, GetText(1), style});
  WriteLog("message box: %s", text.c_str());
  int answer = kIdOk;
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
  }
  return answer;
}

// ---- the check ----

void CDlgMain::StartCheck() {
  SetText(kIdClose, GetText(4));
  Enable(kIdAction, false);
  SetText(kIdStatus, GetText(21));
  SetTrayTip(GetText(21));
  // An empty text takes down a balloon that is still showing.
  tray_.ShowBalloonText("", 0, NIIF_NONE, GetText(8));
  state_ = kChecking;
  const UpdateRequestValues request =
      ResolveUpdateValues(values_.configFile, options_.installedVersion, UpdateDescriptor::Instance().language);
  if (!request.configFile.empty()) {
    // A known answer file takes the place of the request.
    DownloadTask task;
    task.targetFolder = FolderOfPath(request.configFile);
    const size_t slash = request.configFile.find_last_of("/\\");
    task.fileName = task.key = slash == std::string::npos ? request.configFile : request.configFile.substr(slash + 1);
    // No worker runs on this path: the result is handled before StartCheck returns, so the state
    // may already have moved past kChecking by then.
    OnJobFinished(task, true);
    return;
  }
  http_->Stop();
  http_->AddTask(MakeCheckTask(request));
  http_->Start();
}

void CDlgMain::OnJobFinished(const DownloadTask& task, bool success) {
  WriteLog(success ? "下载更新文件成功：%s\\%s\r\n" : "下载更新文件失败：%s\\%s\r\n", task.targetFolder.c_str(),
           task.fileName.c_str());
  // The answer file is known by its key or, while a check is under way, by the task's type. Any
  // other task is a package and is looked up in entries_ by its key.
  const bool isCheck = task.key == kCheckFileName || (state_ == kChecking && task.type == DownloadTask::kCheck);
  if (isCheck) {
    if (success)
      OnCheckResult(qv::JoinPath(task.targetFolder, task.fileName));
    else
      OnCheckFailure();
    return;
  }
  if (success)
    OnPackageDone(task);
  else {
    auto it = entries_.find(task.key);
    if (it != entries_.end()) it->second.state = 3;
    // The failure is acted on only when no entry is waiting (0) or running (1). With two packages,
    // one failed and one running, nothing happens until the second has ended too.
    for (const auto& [name, entry] : entries_)
      if (entry.state == 0 || entry.state == 1) return;  // others still running: nothing changes yet
    OnDownloadFailure();
  }
}

void CDlgMain::OnCheckResult(const std::string& answerPath) {
  UpdateDescriptor& descriptor = UpdateDescriptor::Instance();
  descriptor.Reset();
  if (descriptor.Parse(answerPath) != 0) {
    // An answer that cannot be parsed is not repeated by timer. The button gets text 6, which
    // together with kCheckFailed makes OnAction start the check again; mode 1 just quits.
    state_ = kCheckFailed;
    retryCount_ = 0;
    if (values_.startMode == 1) return Quit();
    Show();
    SetText(kIdStatus, GetText(30));
    SetTrayTip(GetText(30));
    MessageBox(GetText(30) + "!", kMbIconError);
    SetText(kIdAction, GetText(6));
    Enable(kIdAction, true);
    SetForegroundWindow(window_);
    return;
  }
  decision_ = descriptor.GetUpdateDecision();
  if (decision_ == UpdateDescriptor::kLatest) return Quit();
  newestVersion_ = descriptor.version;
  // Kept in the start values as well, because the elevated relaunch builds its command line from
  // them and StartPatchMove falls back on them.
  values_.newestVersion = descriptor.version;
  if (descriptor.silent) values_.updateMode = 2;
  entries_.clear();
  if (!descriptor.name.empty()) {
    FileEntry entry;
    entry.fullPackage = decision_ == UpdateDescriptor::kFullPackage ? 1 : 0;
    entry.size = descriptor.size.substr(0, 63);
    entry.md5 = descriptor.hash.substr(0, 63);
    // The shortened name is also the map key, and StartDownload copies it into the task's key. The
    // two must stay equal, or the notices would find no entry.
    entry.name = entry.path = descriptor.name.substr(0, 511);
    entries_[entry.name] = entry;
    WriteLog(entry.fullPackage ? "下面将进行安装包升级" : "下面将进行补丁包升级");
  } else {
    WriteLog("不用升级，已经是最新版本");
  }
  SetText(kIdStatus, GetText(11));
  std::string notes = GetText(12) + ":\r\n";
  for (const DescriptionEntry& line : descriptor.description) notes += "    *" + line.content + "\r\n";
  SetText(kIdNotes, notes);
  SetText(kIdAction, GetText(5));
  // An answer without a package name leaves nothing to download. Setting kIdle matters for the
  // OnCancel that follows, since ServePeers offers files only in certain states and this is one of
  // them.
  if (entries_.empty()) {
    state_ = kIdle;
    retryCount_ = 0;
    SetText(kIdClose, GetText(3));
    if (values_.startMode == 1) return OnCancel();
    Show();
    MessageBox(GetText(10), kMbIconInformation);
    return OnCancel();
  }
  state_ = kFound;
  totalSize_ = 0;
  // The sizes are decimal text, and one that is no number counts as 0. The progress code tests for
  // a total of 0 before it divides.
  for (const auto& [name, entry] : entries_) totalSize_ += std::strtoll(entry.size.c_str(), nullptr, 10);
  doneSize_ = 0;
  controls_[kIdProgress].position = 0;
  // Update mode 0 waits for the user to press the button; any other mode starts the download at
  // once.
  if (values_.updateMode == 0) {
    Enable(kIdAction, true);
    ShowBalloon(GetText(31));
  } else {
    Enable(kIdAction, false);
    retryCount_ = 0;
    StartDownload(false);
  }
}

void CDlgMain::OnCheckFailure() {
  // The timer tick raises the count before it checks again, so failures at counts 0, 1, 2 and 3
  // each arm the timer. That makes four repeats, and the failure at count 4 gives up and resets
  // the count.
  if (retryCount_ <= 3) {
    SetText(kIdStatus, GetText(47));
    state_ = kCheckFailed;
    // Mode 1 works in the background: a hidden dialog stays hidden through the repeats and quits
    // without a box when they run out.
    if (values_.startMode != 1 || visible_) Show();
    SetText(kIdAction, GetText(5));
    Enable(kIdAction, false);
    SetTimer(kTimerRetry);
    return;
  }
  retryCount_ = 0;
  state_ = kCheckFailed;
  SetText(kIdStatus, GetText(30));
  if (values_.startMode == 1 && !visible_) return Quit();
  MessageBox(GetText(30), kMbIconError);
  SetText(kIdAction, GetText(6));
  Enable(kIdAction, true);
}

// ---- the download ----

void CDlgMain::StartDownload(bool retry) {
  controls_[kIdProgress].visible = true;
  SetText(kIdStatus, GetText(23) + "...");
  SetTrayTip(GetText(23) + "...");
  const UpdateDescriptor& descriptor = UpdateDescriptor::Instance();
  // A worker whose last task just ended may be on its way out and would not take a new
  // one: it is joined first, so the task gets a thread of its own.
  http_->Stop();
  lanJobs_ = false;
  bool anyHttp = false;
  for (auto& [name, entry] : entries_) {
    // Entry states are 0 waiting, 1 started, 2 done and 3 failed. Only waiting and failed entries
    // are queued, so a repeat does not fetch finished packages again.
    if (entry.state != 0 && entry.state != 3) continue;
    entry.state = 0;
    DownloadTask task = MakePackageTask(descriptor, entry.fullPackage != 0);
    task.key = entry.name;
    // The LAN is tried only on a first attempt, and only when the answer marks the update as
    // available and the LAN worker is not stopped. A repeat goes straight to HTTP.
    if (!retry && descriptor.updateAvailable && lan_ && !lan_->Stopped()) {
      lan_->Stop();
      lan_->AddTask(task);
      downloadSource_.clear();
      lanJobs_ = true;
    } else {
      http_->AddTask(task);
      downloadSource_ = SourceOf(task.url);
      anyHttp = true;
    }
  }
  RefreshProgress();
  state_ = kDownloading;
  if (lanJobs_) lan_->Start();
  if (anyHttp) http_->Start();
}

void CDlgMain::RefreshProgress() {
  // Counts finished packages only, dropping the partial chunks that OnNotice has added. With
  // packages of 300 and 900 bytes and the first one done, the bar shows 300 * 100 / 1200 = 25
  // percent.
  doneSize_ = 0;
  for (const auto& [name, entry] : entries_)
    if (entry.state == 2) doneSize_ += std::strtoll(entry.size.c_str(), nullptr, 10);
  if (totalSize_ <= 0) return;
  const int percent = static_cast<int>(doneSize_ * 100 / totalSize_);
  controls_[kIdProgress].position = percent;
  char tip[256];
  std::snprintf(tip, sizeof tip, "%s: %d%c", GetText(23).c_str(), percent, '%');
  SetTrayTip(tip);
  char status[512];
  std::snprintf(status, sizeof status, "%s: %s/%s", GetText(23).c_str(), SizeText(doneSize_).c_str(),
                SizeText(totalSize_).c_str());
  SetText(kIdStatus, status);
}

void CDlgMain::OnNotice(bool lan, int kind, DownloadTask* heapTask) {
  // The notice carries a heap task that belongs to the receiver, so it is freed on every return
  // path below.
  std::unique_ptr<DownloadTask> task(heapTask);
  if (!task) return;
  const bool isPackage = task->type != DownloadTask::kCheck;
  switch (kind) {
    case kNoticeStarted:
      WriteLog("%s：%s", GetText(22).c_str(), task->fileName.c_str());
      if (isPackage) {
        if (auto it = entries_.find(task->key); it != entries_.end()) it->second.state = 1;
        RefreshProgress();
      }
      return;
    case kNoticeProgress: {
      if (!isPackage || totalSize_ <= 0) return;
      // While a patch is unpacking, a chunk that would reach the total is left out: at 900 of 1000
      // bytes a chunk of 100 is skipped and the bar stays at 90. The step to 100 is left to
      // OnPackageDone.
      if (task->type != DownloadTask::kPatchUnpack || doneSize_ + task->lastChunk < totalSize_)
        doneSize_ += task->lastChunk;
      const int percent = static_cast<int>(doneSize_ * 100 / totalSize_);
      controls_[kIdProgress].position = percent;
      return;
    }
    case kNoticeDone:
      // The reply comes before the work because the next step may call Stop, which joins the
      // worker. A worker still waiting for its sent notice to return would then block both
      // threads.
      ReplyMessage(0);  // a sender waits no longer than for the copy
      return OnJobFinished(*task, true);
    case 0:
    case kNoticeFailed:
    case kNoticeAccessDenied:
      ReplyMessage(0);
      if (lan) {
        // The LAN could not deliver: the same package comes over HTTP.
        DownloadTask again = MakePackageTask(UpdateDescriptor::Instance(), task->type == DownloadTask::kFullPackage);
        // The key ties the new task to the same entry, and the entry goes back to waiting. The
        // switch to HTTP therefore neither counts as a failure nor uses up a repeat.
        again.key = task->key;
        if (auto it = entries_.find(task->key); it != entries_.end()) it->second.state = 0;
        http_->Stop();
        http_->AddTask(again);
        downloadSource_ = SourceOf(again.url);
        http_->Start();
        return;
      }
      return OnJobFinished(*task, false);
    default:
      return;
  }
}

void CDlgMain::OnPackageDone(const DownloadTask& task) {
  if (auto it = entries_.find(task.key); it != entries_.end()) it->second.state = 2;
  RefreshProgress();
  // The steps below run once, when the last outstanding package is done.
  for (const auto& [name, entry] : entries_)
    if (entry.state != 2) return;
  state_ = kDownloaded;
  WriteAppliedUpdate();
  controls_[kIdProgress].position = 100;
  SetTrayTip(GetText(32));
  SetText(kIdStatus, GetText(25));
  // Text 7 turns the button into the install button, because OnAction goes by the button's text.
  SetText(kIdAction, GetText(7));
  Enable(kIdAction, true);
  retryCount_ = 0;
  bool anyFull = false;
  for (const auto& [name, entry] : entries_) anyFull = anyFull || entry.fullPackage;
  // The install starts by itself only in update mode 2, with a start mode other than 0 and patches
  // alone. One full package among the entries is enough to leave the start to the user.
  if (values_.startMode != 0 && values_.updateMode == 2 && !anyFull) {
    Enable(kIdAction, false);
    if (install)
      install(*this, false);
    else
      Install(false);
    return;
  }
  ShowBalloon(GetText(32));
}

void CDlgMain::WriteAppliedUpdate() {
  // The source is the HTTP host of the last queued package, or empty when it came over the LAN.
  RecordAppliedUpdate(options_.installedVersion, newestVersion_, decision_, downloadSource_);
}

void CDlgMain::OnDownloadFailure() {
  // Same count as for the check: four timed repeats, then the box. The repeats call
  // StartDownload(true) and so use HTTP only.
  if (retryCount_ <= 3) {
    SetText(kIdStatus, GetText(46));
    SetTrayTip(GetText(46));
    state_ = kDownloadFailed;
    if (values_.startMode != 1 || visible_) Show();
    SetText(kIdAction, GetText(5));
    Enable(kIdAction, false);
    SetTimer(kTimerRetry);
    return;
  }
  retryCount_ = 0;
  state_ = kDownloadFailed;
  SetText(kIdStatus, GetText(27));
  SetTrayTip(GetText(27));
  if (values_.startMode == 1 && !visible_) return Quit();
  std::string failed;
  for (const auto& [name, entry] : entries_)
    if (entry.state == 3) failed += "    " + entry.name + "\r\n";
  MessageBox(Format("%s：\r\n%s", GetText(27), failed), kMbIconError);
  SetText(kIdAction, GetText(6));
  Enable(kIdAction, true);
}

bool CDlgMain::AnyDownloadedFileExists() const {
  const UpdateDescriptor& descriptor = UpdateDescriptor::Instance();
  for (const auto& [name, entry] : entries_) {
    // The paths are rebuilt from the descriptor just as StartDownload built them, so the answer is
    // meaningful only while the descriptor is still filled. Without entries it is false.
    const DownloadTask task = MakePackageTask(descriptor, entry.fullPackage != 0);
    if (FileExists(qv::JoinPath(task.targetFolder, task.fileName))) return true;
  }
  return false;
}

// ---- the install's outcome ----

void CDlgMain::StartPatchMove() {
  state_ = kInstalling;
  if (!installDlg_) installDlg_ = std::make_unique<CEMDlgInstall>();
  // newestVersion_ is filled by a check in this process. An install that began without one takes
  // the version from the start values.
  installDlg_->Start(window_, PatchFolder(newestVersion_.empty() ? values_.newestVersion : newestVersion_),
                     GetClientFolder(values_));
}

void CDlgMain::FailInstall() {
  WriteLog("install failed");
  if (values_.startMode == 1) return Quit();
  SetText(kIdStatus, GetText(36));
  SetTrayTip(GetText(36));
  MessageBox(GetText(36), kMbIconError);
  SetText(kIdAction, GetText(6));
  Enable(kIdAction, true);
  // Together with text 6 on the button, this state lets OnAction install again from the downloaded
  // file, or start over with a check when that file is gone.
  state_ = kInstallFailed;
}

// ---- buttons, timers, records ----

void CDlgMain::Command(int id) {
  if (id == kIdAction) OnAction();
  if (id == kIdClose) OnCloseButton();
}

void CDlgMain::OnAction() {
  // Commands reach this point whatever the button's record says, so a disabled button has to be
  // refused here. Disabling it below keeps a second press from starting the same step twice.
  if (!controls_[kIdAction].enabled) return;
  tray_.ShowBalloonText("", 0, NIIF_NONE, "");
  Enable(kIdAction, false);
  // The button's text decides what a press does: 5 downloads, 7 installs, 6 tries again. These
  // three texts must differ in every language, or the wrong step would run.
  const std::string text = controls_[kIdAction].text;
  if (text == GetText(5)) return StartDownload(false);
  if (text == GetText(7)) {
    if (install)
      install(*this, false);
    else
      Install(false);
    return;
  }
  if (text != GetText(6)) return;
  if (state_ == kCheckFailed) return StartCheck();
  if (state_ == kDownloadFailed) return StartDownload(true);
  if (state_ == kInstallFailed && AnyDownloadedFileExists()) {
    if (install)
      install(*this, false);
    else
      Install(false);
    return;
  }
  // Reached when the failed step cannot simply be repeated: everything is torn down and the flow
  // begins again with a check. TeardownFlow hides the dialog, so it has to be shown again.
  startClient_ = false;
  TeardownFlow();
  ShowInFront();
  StartCheck();
}

void CDlgMain::OnCloseButton() {
  // An idle dialog has nothing to interrupt and closes without asking.
  if (state_ == kIdle) return OnCancel();
  if (MessageBox(GetText(9), kMbIconQuestion | kMbOkCancel) == kIdOk) OnCancel();
}

void CDlgMain::TeardownFlow() {
  Hide();
  trayShown_ = false;
  tray_.ShowIcon(nullptr);
  KillTimer(kTimerSelfWatch);
  http_->Stop();
  if (lan_) lan_->Stop();
  // Entries survive only if the packages are downloaded or being installed, but the descriptor is
  // emptied in every case. Callers that need a value from it must read it before this call.
  if (state_ != kDownloaded && state_ != kInstalling) entries_.clear();
  UpdateDescriptor::Instance().Reset();
  if (installDlg_) {
    installDlg_->Hide();
    installDlg_->Join();
  }
}

// After an update the new version's files are offered to the updaters nearby, so that
// they fetch them from here; the dialog then stays to serve them.
bool CDlgMain::ServePeers(bool updateAvailable) {
  if (!lan_ || !updateAvailable || values_.startMode == 5) return false;
  if (state_ != kIdle && state_ != kDownloaded && state_ != kInstalling) return false;
  const std::string version = newestVersion_.empty() ? values_.newestVersion : newestVersion_;
  if (version.empty()) return false;
  const std::string folder = VersionFolder(version, true);
  // A missing or empty version folder means there is nothing to offer, and the dialog may end.
  if (!FolderExists(folder) || FileCount(folder) == 0) return false;
  const int offered = ShareFolderTree(folder);
  // Once set, the flag stays set even if a later call offers nothing; the return value speaks for
  // this call alone.
  serving_ = serving_ || offered > 0;
  return offered > 0;
}

void CDlgMain::OnOK() {
  // Read before TeardownFlow, which resets the descriptor; afterwards ServePeers could not be told
  // that an update was available.
  const bool updateAvailable = UpdateDescriptor::Instance().updateAvailable != 0;
  TeardownFlow();
  if (ServePeers(updateAvailable)) {
    if (startClient_) {
      startClient_ = false;
      const std::string path = GetClientProgramPath(values_);
      WriteLog("start main program filepath = %s startmode = %d", path.c_str(), values_.startMode);
      ShellExecuteW(nullptr, nullptr, qv::Utf8ToUtf16(path).c_str(), nullptr, nullptr, 5);
    }
    WriteLog("serving the update files to peers");
    return;
  }
  ended_ = true;
}

void CDlgMain::OnCancel() {
  const bool updateAvailable = UpdateDescriptor::Instance().updateAvailable != 0;
  TeardownFlow();
  if (ServePeers(updateAvailable)) {
    WriteLog("serving the update files to peers");
    return;
  }
  ended_ = true;
}

void CDlgMain::SetTimer(UINT id) {
  // The record matters beyond the system timer: a WM_TIMER already queued when a timer is killed
  // still arrives, and OnTimer ignores it because the id is no longer in timers_.
  timers_[id] = true;
  // One second for the client's exit, one minute between repeats, five seconds for the others.
  const UINT period = id == kTimerClientExit ? 1000 : id == kTimerRetry ? 60000 : 5000;
  if (window_) ::SetTimer(window_, id, period, nullptr);
}

void CDlgMain::KillTimer(UINT id) {
  timers_.erase(id);
  if (window_) ::KillTimer(window_, id);
}

void CDlgMain::OnTimer(UINT id) {
  if (id == kTimerClientExit && TimerRunning(kTimerClientExit)) OnClientExitTick();
  if (id == kTimerRetry && TimerRunning(kTimerRetry)) {
    // The timer fires repeatedly, so it is stopped before the step is repeated; another failure
    // arms it afresh.
    KillTimer(kTimerRetry);
    ++retryCount_;
    if (state_ == kCheckFailed) StartCheck();
    if (state_ == kDownloadFailed) StartDownload(true);
  }
  if (id == kTimerSelfWatch && TimerRunning(kTimerSelfWatch)) {
    if (!IsWindow(reinterpret_cast<HWND>(static_cast<intptr_t>(values_.selfWindow)))) Quit();
  }
}

LRESULT CDlgMain::OnCopyData(const COPYDATASTRUCT* data) {
  // The reads at offsets 64 and 68 have no length test of their own. They rely on AcceptCopyData
  // having refused anything shorter than 72 bytes.
  if (!data || !AcceptCopyData(data->lpData, data->cbData)) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data->lpData);
  int32_t startMode = 0, updateMode = 0;
  std::memcpy(&startMode, bytes + 64, 4);
  std::memcpy(&updateMode, bytes + 68, 4);
  // The comparison relies on the order of the state values: kCheckFailed and all states after it
  // count as restartable, so a new state must be placed with that in mind.
  const bool restartable = state_ == kIdle || state_ == kFound || state_ >= kCheckFailed;
  switch (data->dwData) {
    case 200:
      values_.startMode = startMode;
      values_.updateMode = updateMode;
      if (visible_) {
        SetForegroundWindow(window_);
        return 1;
      }
      // Request 200 always ends with the dialog in front, whether or not the flow is started
      // again. A check, download or install under way is left alone.
      if (restartable) {
        startClient_ = false;
        TeardownFlow();
        StartCheck();
      }
      ShowInFront();
      return 1;
    case 201:
      values_.startMode = startMode;
      values_.updateMode = updateMode;
      if (visible_) {
        SetForegroundWindow(window_);
        return 1;
      }
      // Request 201 also starts over when the downloaded files have disappeared. If they are still
      // there, the dialog comes up unless update mode 2 asks for silence; in the remaining states
      // it stays hidden.
      if (restartable || (state_ == kDownloaded && !AnyDownloadedFileExists())) {
        startClient_ = false;
        TeardownFlow();
        StartCheck();
      } else if (state_ == kDownloaded && values_.updateMode != 2) {
        ShowInFront();
      }
      return 1;
    case 202:
      values_.startMode = startMode;
      values_.updateMode = updateMode;
      if (install)
        install(*this, false);
      else
        InstallAtOnce();
      return 1;
    case 300: {
      // Progress reports count only during an install and only at the exact size: three 4-byte
      // fields at 76, 80 and 84 end at 88.
      if (state_ != kInstalling || data->cbData != 88) return 1;
      int32_t kind = 0, total = 0, done = 0;
      std::memcpy(&kind, bytes + 76, 4);
      std::memcpy(&total, bytes + 80, 4);
      std::memcpy(&done, bytes + 84, 4);
      // The product is taken in 64 bits, because done * 100 passes the 32-bit limit from about
      // 21.5 million on. A total of 0 is skipped before the division.
      if ((kind == 1 || kind == 2) && total > 0)
        controls_[kIdProgress].position = static_cast<int>(static_cast<int64_t>(done) * 100 / total);
      // Kinds 3, 4 and 5 end the install, and only 3 asks for the client to be started. The
      // notification comes before CompleteInstall, so that its refusal can still withdraw that
      // wish.
      if (kind == 3) startClient_ = true;
      if (kind >= 3 && kind <= 5) {
        if (!NotifyInstallOutcome(values_, window_, kind == 4, kind == 5)) startClient_ = false;
        CompleteInstall(kind == 4, kind == 5);
      }
      if (kind == 6) {
        Enable(kIdClose, true);
        FailInstall();
      }
      return 1;
    }
    default:
      return 1;
  }
}

}  // namespace rnv
