// The installer's window: folder choice, licence, progress, finish and failure pages.
#pragma once

#include <string>

#include "installer/WorkerThread.h"
#include "soui/soui.h"

namespace installer {

// The background slideshow: three slides that fade in, hold and fade out in turn.
class SSkinSwitch : public SOUI::SWindow, public SOUI::ITimelineHandler {
 public:
  bool IsClass(const std::u16string& cls) const override { return cls == u"skinswitch" || cls == u"window"; }
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void Start();
  void Stop();
  void OnNextFrame() override;
  void OnPaint() override;

  int Slide() const { return slide_; }
  int Fade() const { return fade_; }
  bool FadingIn() const { return fadingIn_; }
  bool Running() const { return running_; }

 private:
  std::u16string slides_[3];
  int slide_ = 0;
  int fade_ = 255;
  bool fadingIn_ = true;
  int hold_ = 0;
  bool running_ = false;
};

class CMainDlg : public SOUI::SHostWnd {
 public:
  CMainDlg();
  ~CMainDlg() override;
  void SetSilent(bool silent);
  bool Silent() const { return silent_; }
  const std::u16string& OldFolder() const { return oldFolder_; }
  bool OldInstall() const { return oldInstall_; }
  CUnzipFileThread& Worker() { return worker_; }
  // The installation as the install button starts it.
  void OnInstall();

  static std::u16string Tr(const std::u16string& key);
  static int ProgressOf(WPARAM count, LPARAM index);

 protected:
  BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  BOOL OnCommand(SOUI::SWindow* sender) override;

 private:
  void OnInitDialog();
  void OnCustomInstall();
  void OnSelectPath();
  void OnFinishedPage();
  void OnFinishClick();
  void OnFailedPage();
  void OnQuit();
  void StartWorker(const std::u16string& folder, bool removeOld, bool handOver);
  // The new files are staged: the old version's uninstaller may start.
  void OnStaged();
  std::u16string PathText();
  std::u16string FolderOfPath();

  CUnzipFileThread worker_;
  std::u16string oldFolder_;
  // The old version's uninstaller that removes the earlier installation, when one does.
  std::u16string uninstaller_;
  bool oldInstall_ = false;
  bool silent_ = false;
};

// The program: start-up, the three gates and the window. Answers the exit code.
int InstallerMain(HINSTANCE instance, const std::u16string& commandLine);
// Language, translations, the slideshow class and the UI definition of the toolkit.
void SetUpToolkit(SOUI::SApplication& app);
// The layouts, translations and UI definitions the program carries.
void AddInstallerResources();
// The language index the installer uses (always 0) and its resources.
extern int g_languageIndex;

}  // namespace installer
