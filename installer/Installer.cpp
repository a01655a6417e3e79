#include <memory>

#include "installer/MainDlg.h"
#include "installer/Processes.h"
#include "installer/Registry.h"
#include "shell/shell.h"
#include "soui/soui.h"
#include "win32/error.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace installer {

namespace {

struct Language {
  const char16_t* translation;
  const char16_t* definition;
};

Language LanguageOf(int index) {
  switch (index) {
    case 0: return {u"lang_chs", u"XML_INIT_CHS"};
    case 1: return {u"lang_cht", u"XML_INIT_CHT"};
    case 2: return {u"lang_en", u"XML_INIT_EN"};
    default: return {nullptr, u"XML_INIT_CHS"};
  }
}

void Refuse(bool silent, const std::u16string& text, const std::u16string& caption) {
  if (!silent) SOUI::SMessageBox(nullptr, text, caption, MB_OK);
}

}  // namespace

void SetUpToolkit(SOUI::SApplication& app) {
  const Language language = LanguageOf(g_languageIndex);
  if (language.translation) app.Translator().Load(SOUI::LoadResourceText(u"translator", language.translation));
  app.RegisterWindowClass(u"skinswitch", [] { return std::make_unique<SSkinSwitch>(); });
  app.Init(language.definition);
  app.SetMessageBoxLayout(u"LAYOUT:XML_MSGBOX");
}

int InstallerMain(HINSTANCE instance, const std::u16string& commandLine) {
  OleInitialize(nullptr);
  AddInstallerResources();
  int exitCode = 0;
  {
    SOUI::SApplication app(u"SOUIHOST", instance);
    SetUpToolkit(app);

    const bool silent = commandLine.find(u"-install_slience") != std::u16string::npos;

    // Gate 3 comes first: a second installer must be refused before it ends any process,
    // or it would kill the client, uninstaller or updater the first one is working with.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Quorvel_Install");
    const DWORD error = GetLastError();
    if (!mutex || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
      Refuse(silent, u"安装程序已经在运行!", u"澜岫程");
      if (mutex) CloseHandle(mutex);
      OleUninitialize();
      return 0;
    }
    auto refuse = [&](const std::u16string& text, const std::u16string& caption) {
      Refuse(silent, text, caption);
      CloseHandle(mutex);
      OleUninitialize();
      return 0;
    };

    const std::u16string caption = app.Translate(u"quorvel", u"");
    // Gate 1: an installed version as new as this one.
    if (auto installed = ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion");
        installed && CompareVersion(kInstallerVersion, *installed) <= 0)
      return refuse(app.Translate(u"ids_10012", u""), caption);
    // A silent install ends the client before gate 2, which then refuses only a client that
    // survived or came back.
    if (silent) KillRelatedProcesses();
    // Gate 2: the client is running.
    if (CountProcesses(u"Quorvel.exe", false) != 0) return refuse(app.Translate(u"ids_10013", u""), caption);
    KillRelatedProcesses();
    {
      CMainDlg dialog;
      if (dialog.Create(nullptr)) {
        SendMessageW(dialog.m_hWnd, WM_INITDIALOG, 0, 0);
        dialog.CenterWindow();
        dialog.SetSilent(silent);
        if (!silent) dialog.ShowWindow(SW_SHOWNORMAL);
        exitCode = app.Run(dialog.m_hWnd);
      }
    }
    CloseHandle(mutex);
  }
  OleUninitialize();
  return exitCode;
}

}  // namespace installer
