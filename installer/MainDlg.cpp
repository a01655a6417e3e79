/*
 * Runs the installer's window: the start page, the pass that unpacks and installs, and the success
 * or failure page. WM_INITDIALOG finds the target folder and repairs an interrupted earlier run;
 * OnInstall then checks the disk space, switches to the progress page and starts a worker. The
 * worker reports by window messages, which ProcessWindowMessage turns into texts, progress and the
 * final page. When an old uninstaller has to run, the work splits into two passes: the worker
 * stages the files, OnStaged starts the uninstaller, and kMsgResume starts the second pass. A
 * silent run takes the same path without the start page's click.
 */
#include "installer/MainDlg.h"

#include "installer/Processes.h"
#include "installer/Registry.h"
#include "installer/Staging.h"
#include "shell/shell.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/textconv.h"

namespace installer {

namespace {

// Arrives from outside the worker, once the old version's uninstaller is through.
constexpr UINT kMsgResume = 4024;
constexpr uint64_t kNeededSpace = 209715200;  // 200 MiB, strictly more is needed

// Strips spaces only, not tabs; a text of nothing but spaces becomes empty.
std::u16string Trim(const std::u16string& text) {
  const size_t begin = text.find_first_not_of(u' ');
  if (begin == std::u16string::npos) return {};
  return text.substr(begin, text.find_last_not_of(u' ') - begin + 1);
}

}  // namespace

// The slideshow.

void SSkinSwitch::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"skin1") slides_[0] = value;
  else if (name == u"skin2") slides_[1] = value;
  else if (name == u"skin3") slides_[2] = value;
  else SWindow::SetAttribute(name, value);
}

// The check of `running_` keeps the handler from being registered twice.
void SSkinSwitch::Start() {
  if (running_ || !IsVisible() || !GetHost()) return;
  GetHost()->RegisterTimelineHandler(this);
  running_ = true;
  Invalidate();
}

// Does nothing while the window is hidden, so it has to be called while the slideshow still shows.
void SSkinSwitch::Stop() {
  if (!running_ || !IsVisible() || !GetHost()) return;
  GetHost()->UnregisterTimelineHandler(this);
  running_ = false;
  Invalidate();
}

// Advances the cycle by one frame. From 0 the opacity climbs by 15 and reaches 255 on the 17th
// frame; full opacity is held for 80 frames, counting that one, and another 17 take it back to 0.
// A slide thus lasts 113 frames before the next begins.
void SSkinSwitch::OnNextFrame() {
  if (fadingIn_) {
    fade_ += 15;
    if (fade_ < 255) {
      Invalidate();
      return;
    }
    fade_ = 255;
    // The picture does not change while it is held, so no repaint is asked for.
    if (++hold_ < 80) return;
    hold_ = 0;
    fadingIn_ = false;
    Invalidate();
    return;
  }
  fade_ -= 15;
  if (fade_ > 0) {
    Invalidate();
    return;
  }
  // Slides change at opacity 0, where the swap cannot be seen; after the third comes the first
  // again.
  slide_ = (slide_ + 1) % 3;
  fade_ = 0;
  fadingIn_ = true;
  Invalidate();
}

void SSkinSwitch::OnPaint() {
  const std::u16string background = GetAttribute(u"skin");
  // Paints nothing until Start has run, nor when there is neither a background nor a first slide.
  if ((background.empty() && slides_[0].empty()) || !running_ || !GetHost()) return;
  SWindow::OnPaint();  // the background skin
  const std::u16string& slide = slides_[slide_];
  if (slide.empty()) return;
  const int own = SOUI::SApplication::Get() ? SOUI::SApplication::Get()->SkinAlpha(slide) : 255;
  // Scales the skin's own opacity by the fade, with a negative value taken as fully opaque.
  // Dividing by 256 makes 254 the highest result; a fade of 120 on an opaque skin gives 119.
  GetHost()->PaintLog().push_back({GetName(), slide, (own < 0 ? 255 : own) * fade_ / 256});
}

// The window.

CMainDlg::CMainDlg() : SOUI::SHostWnd(u"LAYOUT:XML_MAINWND") {}

CMainDlg::~CMainDlg() {
  // The worker reports to this window: it ends first.
  worker_.Stop(INFINITE);
}

// Without an application object the key itself serves as the text.
std::u16string CMainDlg::Tr(const std::u16string& key) {
  auto* app = SOUI::SApplication::Get();
  return app ? app->Translate(key, u"mainWindow") : key;
}

// `index` counts from 0, so one is added: entry 1 of 8 gives 25 and entry 7 gives 100. Fractions
// are cut off, and an empty archive gives 0 instead of a division by zero.
int CMainDlg::ProgressOf(WPARAM count, LPARAM index) {
  const auto entries = static_cast<uint32_t>(count);
  if (entries == 0) return 0;
  const float value = static_cast<float>((static_cast<double>(index) + 1.0) / static_cast<double>(entries) * 100.0);
  return static_cast<int>(value);
}

// Starts the installation at once, so WM_INITDIALOG must have been handled before: it fills in the
// path and gives the worker its window.
void CMainDlg::SetSilent(bool silent) {
  silent_ = silent;
  if (silent_) OnInstall();
}

std::u16string CMainDlg::PathText() {
  SOUI::SWindow* edit = FindChildByName(u"editInstallPath");
  return edit ? edit->GetWindowText() : std::u16string();
}

std::u16string CMainDlg::FolderOfPath() { return PathText(); }

void CMainDlg::OnInitDialog() {
  SetPropW(m_hWnd, u"install_prop", reinterpret_cast<HANDLE>(100));
  std::u16string folder;
  // The default value of this key is the path of the installed client. Cutting behind the last
  // separator keeps that separator, which OnInstall relies on when it appends "uninst.exe" to
  // oldFolder_.
  if (auto installed = ReadRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr)) {
    const size_t last = installed->find_last_of(u"\\/");
    folder = last == std::u16string::npos ? *installed : installed->substr(0, last + 1);
    oldFolder_ = folder;
    oldInstall_ = true;
  } else if (auto programs = ReadRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion",
                                                u"ProgramFilesDir")) {
    folder = JoinPath(*programs, kProductName);
  }
  // A run cut off (a crash, a power loss) while replacing the installation may have left the
  // client only beside its folder: it goes back before anything else looks there.
  // The folder the last run staged for comes first: an old version's uninstaller may have
  // removed the registry entries that name it.
  const std::u16string recorded = RecordedSwap();
  // The record is cleared only if the recovery succeeded; otherwise the next start tries again.
  if (!recorded.empty() && RecoverInterruptedSwap(recorded)) ClearSwapRecord();
  // The chosen folder is looked at too, unless it is the one just handled.
  if (!folder.empty() && WithoutTrailing(folder) != recorded) RecoverInterruptedSwap(WithoutTrailing(folder));
  if (auto* edit = FindChildByName(u"editInstallPath")) edit->SetWindowText(folder);
  // Must precede every Start, as the worker's messages go to this window.
  worker_.SetTarget(m_hWnd);
  if (auto* install = FindChildByName(u"btnInstall")) install->SetFocus();
  // The control's name doubles as the key of its translation.
  for (const char16_t* name : {u"btnInstall", u"btnSelPath", u"btnFinished", u"checkAcceptProtocol", u"btnReadProtocol",
                               u"checkCustomInstall", u"checkStartWithSystem", u"checkRunMainExe", u"progInstall",
                               u"editProtocol"})
    if (auto* control = FindChildByName(name)) control->SetWindowText(Tr(name));
  if (auto* ok = FindChildByName(u"btnProtocolOK")) ok->SetWindowText(Tr(u"ok"));
  // Index 2 selects lang_en; the other languages keep the positions from the layout.
  if (g_languageIndex == 2) {
    if (auto* c = FindChildByName(u"checkAcceptProtocol")) c->SetAttribute(u"pos", u"20,8,@200,@18");
    if (auto* c = FindChildByName(u"btnReadProtocol")) c->SetAttribute(u"pos", u"220,8,@130,@18");
    if (auto* c = FindChildByName(u"checkCustomInstall")) c->SetAttribute(u"pos", u"-160,8,-0,@18");
  }
}

// Shows or hides the path row. The window grows by 38, from 408 to 446, and the panel by the same
// amount, from 132 to 170, so the panel's upper edge stays at 276.
void CMainDlg::OnCustomInstall() {
  SOUI::SWindow* box = FindChildByName(u"checkCustomInstall");
  SOUI::SWindow* params = FindChildByName(u"wndIntallParams");
  SOUI::SWindow* path = FindChildByName(u"wndInstallPath");
  if (!box || !params || !path) return;
  const bool ticked = box->IsChecked();
  params->SetAttribute(u"pos", ticked ? u"0,-170,-0,-0" : u"0,-132,-0,-0");
  path->SetVisible(ticked);
  // The minimum changes first, so that it no longer exceeds the new height when the window shrinks
  // back to 408.
  SetMinSize(ticked ? u"648,446" : u"648,408");
  Resize(648, ticked ? 446 : 408);
}

void CMainDlg::OnSelectPath() {
  const std::u16string title = Tr(u"ids_10001");
  BROWSEINFOW info{};
  info.hwndOwner = m_hWnd;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  // Null means the user cancelled; the path in the edit stays.
  if (!chosen) return;
  WCHAR path[MAX_PATH] = {};
  const bool got = SHGetPathFromIDListW(chosen, path);
  // The list belongs to the caller and is freed before the result is tested, so both ways out
  // release it.
  CoTaskMemFree(chosen);
  if (!got) return;
  std::u16string folder = WithoutTrailing(std::u16string(qv::WideView(path)));
  // A folder that already is the product's is kept, so choosing it again does not nest a second
  // one inside.
  if (!IsProductFolder(folder)) folder = JoinPath(folder, kProductName);
  if (auto* edit = FindChildByName(u"editInstallPath")) edit->SetWindowText(folder);
}

// Sets everything before Start, because the settings belong to the pass once it runs. oldFolder_
// goes in by address and must outlive the pass, which the destructor sees to by stopping the
// worker first.
void CMainDlg::StartWorker(const std::u16string& folder, bool removeOld, bool handOver) {
  worker_.SetInstallDir(folder);
  worker_.SetOldDir(&oldFolder_, removeOld);
  worker_.SetHandOver(handOver);
  worker_.Start();
}

void CMainDlg::OnInstall() {
  KillRelatedProcesses();
  std::u16string folder = Trim(PathText());
  if (!IsProductFolder(folder)) folder = JoinPath(WithoutTrailing(folder), kProductName);
  if (auto* edit = FindChildByName(u"editInstallPath")) edit->SetWindowText(folder);

  // A Windows folder is measured at its drive ("C:"); a native one where it lies.
  const std::u16string volume = folder.size() >= 2 && folder[1] == u':' ? folder.substr(0, 2) : folder;
  ULARGE_INTEGER freeBytes{};
  // Exactly 200 MiB is still refused. The test comes before any change to the window, so after the
  // message the user is still on the start page and can pick another folder.
  if (!GetDiskFreeSpaceExW(volume.c_str(), &freeBytes, nullptr, nullptr) || freeBytes.QuadPart <= kNeededSpace) {
    if (!silent_) SOUI::SMessageBox(m_hWnd, Tr(u"ids_10002"), Tr(u"ids_10003"), MB_OK);
    return;
  }
  // Closing is blocked during the pass; the SC_CLOSE branch looks at the same button. Both final
  // pages enable it again.
  if (auto* close = FindChildByName(u"btn_close")) close->EnableWindow(false, true);
  if (auto* layout = FindChildByName(u"mainLayout")) layout->SetAttribute(u"skin", u"bgShow1");
  SetMinSize(u"648,408");
  Resize(648, 408);
  if (auto* tab = FindChildByName2<SOUI::STabCtrl>(u"tab_main")) tab->SetCurSel(1);
  if (auto* show = FindChildByName2<SSkinSwitch>(u"skinswitchMain")) {
    show->SetAttribute(u"skin", u"bgShow");
    show->Start();
  }

  bool removeOld = true;
  // A path left from an earlier attempt must not turn this pass into a staging one.
  uninstaller_.clear();
  if (oldInstall_) {
    auto installed = ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion");
    if (installed && CompareVersion(*installed, u"7.3.0.0") == 1) {
      const std::u16string uninstaller = oldFolder_ + u"uninst.exe";
      if (GetFileAttributesW(uninstaller.c_str()) == INVALID_FILE_ATTRIBUTES) {
        removeOld = false;
      } else {
        // The old version's uninstaller removes the earlier installation: it starts only once
        // every new file is unpacked and flushed (message 3031), so a write that fails leaves
        // the user the client they had.
        uninstaller_ = uninstaller;
        removeOld = false;
      }
    }
  }
  // A pass hands over exactly when an uninstaller was found; it then ends with kMsgStaged.
  StartWorker(folder, removeOld, !uninstaller_.empty());
}

void CMainDlg::OnStaged() {
  worker_.Stop(INFINITE);  // the staging pass has ended: 3031 is the last thing it does
  if (auto* state = FindChildByName(u"textStateInfo")) state->SetWindowText(Tr(u"ids_10004"));
  if (auto* progress = FindChildByName2<SOUI::SProgress>(u"progInstall")) progress->SetValue(10);
  // ShellExecuteW reports success with a value above 32; lower ones are error codes.
  const auto started = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, u"open", uninstaller_.c_str(), u"-uninstall_slience", nullptr, SW_SHOWNORMAL));
  if (started > 32) return;  // the installation goes on at message 4024
  // Without the uninstaller the worker removes the earlier installation itself.
  StartWorker(worker_.InstallDir(), true, false);
}

void CMainDlg::OnFinishedPage() {
  if (auto* show = FindChildByName2<SSkinSwitch>(u"skinswitchMain")) {
    show->SetAttribute(u"skin", u"nullSkin");
    // Stopped before the tab changes, because Stop has no effect on a hidden window.
    show->Stop();
  }
  if (auto* close = FindChildByName(u"btn_close")) close->EnableWindow(true, true);
  if (auto* layout = FindChildByName(u"mainLayout")) layout->SetAttribute(u"skin", u"bg_install_success");
  if (auto* tab = FindChildByName2<SOUI::STabCtrl>(u"tab_main")) tab->SetCurSel(2);
  if (auto* finished = FindChildByName(u"btnFinished")) finished->SetFocus();
  const std::u16string folder = FolderOfPath();
  // Done before a silent run quits below, which destroys the window.
  CreateClientShortcuts(folder, ClientPathIn(folder), Tr(u"quorvel"), Tr(u"ids_10008"), Tr(u"ids_10009"));
  if (silent_) OnQuit();
}

// The two boxes take effect only on this click. A silent run leaves through OnQuit and so neither
// writes the start value nor launches the client.
void CMainDlg::OnFinishClick() {
  const std::u16string folder = FolderOfPath();
  const std::u16string client = ClientPathIn(folder);
  if (auto* box = FindChildByName(u"checkStartWithSystem"); box && box->IsChecked()) WriteRunValue(client);
  if (auto* box = FindChildByName(u"checkRunMainExe"); box && box->IsChecked())
    ShellExecuteW(m_hWnd, u"open", client.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
  DestroyWindow();
}

void CMainDlg::OnFailedPage() {
  if (auto* show = FindChildByName2<SSkinSwitch>(u"skinswitchMain")) {
    show->SetAttribute(u"skin", u"nullSkin");
    show->Stop();
  }
  if (auto* close = FindChildByName(u"btn_close")) close->EnableWindow(true, true);
  SOUI::SMessageBox(m_hWnd, Tr(u"ids_10010"), Tr(u"ids_10003"), MB_OK);
  // Destroys the window directly, so the question in OnQuit is not asked after a failure.
  DestroyWindow();
}

void CMainDlg::OnQuit() {
  auto* tab = FindChildByName2<SOUI::STabCtrl>(u"tab_main");
  const int page = tab ? tab->GetCurSel() : 0;
  // Asks for confirmation on pages 0 and 3 only. A missing tab control counts as page 0, and a
  // silent run is never asked.
  if ((page == 0 || page == 3) && !silent_) {
    if (SOUI::SMessageBox(m_hWnd, Tr(u"ids_10011"), Tr(u"quorvel"), MB_OKCANCEL) != IDOK) return;
  }
  RemovePropW(m_hWnd, u"install_prop");
  DestroyWindow();
}

// TRUE means the message is dealt with; FALSE leaves it to the default handling.
BOOL CMainDlg::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;
    case WM_CLOSE:
      OnQuit();
      return TRUE;
    case WM_SYSCOMMAND: {
      // Windows uses the low four bits of the command itself, so 0xF063 has to count as SC_CLOSE,
      // 0xF060.
      const WPARAM command = wParam & 0xFFF0;
      if (command == SC_CLOSE) {
        auto* close = FindChildByName(u"btn_close");
        // With the button disabled the command is swallowed, so a running pass cannot be closed
        // from the system menu or the keyboard.
        if (!close || !close->IsDisabled()) DestroyWindow();
        return TRUE;
      }
      // Swallowed, as the code sets the window's size itself.
      if (command == SC_MAXIMIZE) return TRUE;
      return FALSE;
    }
    case kMsgRemovingOld:
      if (auto* state = FindChildByName(u"textStateInfo")) state->SetWindowText(Tr(u"ids_10004"));
      // Here lParam already is the progress value, whereas kMsgEntryUnpacked brings a count and an
      // index that ProgressOf converts.
      if (auto* progress = FindChildByName2<SOUI::SProgress>(u"progInstall")) progress->SetValue(static_cast<int>(lParam));
      return TRUE;
    case kMsgEntryUnpacked:
      if (auto* state = FindChildByName(u"textStateInfo"))
        state->SetWindowText(Tr(u"ids_10005") + worker_.CurrentEntryName());
      if (auto* progress = FindChildByName2<SOUI::SProgress>(u"progInstall")) progress->SetValue(ProgressOf(wParam, lParam));
      return TRUE;
    case kMsgUnpacked:
      if (auto* state = FindChildByName(u"textStateInfo")) state->SetWindowText(Tr(u"ids_10006"));
      return TRUE;
    case kMsgRegistryWritten:
      if (auto* state = FindChildByName(u"textStateInfo")) state->SetWindowText(Tr(u"ids_10007"));
      return TRUE;
    case kMsgFinished:
      OnFinishedPage();
      return TRUE;
    case kMsgFailed:
      OnFailedPage();
      return TRUE;
    case kMsgStaged:
      OnStaged();
      return TRUE;
    case kMsgResume:
      // After the old version's uninstaller the staged files go in (the worker keeps them);
      // never while a pass runs, whose settings are its own.
      if (!worker_.IsRunning()) StartWorker(PathText(), false, false);
      return TRUE;
    case WM_CONTEXTMENU:
      return TRUE;  // no menu on the read-only edits
    default:
      return FALSE;
  }
}

// Tells the controls apart by their layout names, so renaming one in the layout cuts it off from
// its action. An unknown name returns FALSE.
BOOL CMainDlg::OnCommand(SOUI::SWindow* sender) {
  const std::u16string& name = sender->GetName();
  if (name == u"btn_close") {
    OnQuit();
  } else if (name == u"btn_min") {
    // Goes through ProcessWindowMessage, which returns FALSE for this command and so leaves the
    // minimising to the default handling.
    SendMessageW(m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (name == u"btnSelPath") {
    OnSelectPath();
  } else if (name == u"btnInstall") {
    OnInstall();
  } else if (name == u"btnFinished") {
    OnFinishClick();
  } else if (name == u"checkCustomInstall") {
    OnCustomInstall();
  } else if (name == u"btnProtocolOK") {
    if (auto* tab = FindChildByName2<SOUI::STabCtrl>(u"tab_main")) tab->SetCurSel(u"tabPageMain");
  } else if (name == u"btnReadProtocol") {
    ShellExecuteW(nullptr, u"open", u"https://www.quorvel.example/statement/statement.html?client=win&puse=win",
                  nullptr, nullptr, SW_SHOWNORMAL);
  } else if (name == u"checkAcceptProtocol") {
    auto* install = FindChildByName(u"btnInstall");
    if (install) {
      // Installing is possible only while the agreement is ticked; unticking it disables the
      // button again.
      install->EnableWindow(sender->IsChecked(), true);
      install->SetFocus();
    }
  } else {
    return FALSE;
  }
  return TRUE;
}

}  // namespace installer
