#include "updater/app/RenovoApp.h"

#include "updater/app/Texts.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/Settings.h"
#include "win32/module.h"

namespace rnv {

CRenovoApp::CRenovoApp() {
  const LogSettings log = ReadLogSettings();
  if (!log.fileName.empty()) {
    CurrentLog().SetFileName(qv::JoinPath(DownloadFolder(), log.fileName));
    CurrentLog().SetLevel(log.level);
  }
  WriteLog("update program begin : %s", OwnFolder().c_str());
}

CRenovoApp::~CRenovoApp() { WriteLog("update program end : %s", OwnFolder().c_str()); }

bool CRenovoApp::InitInstance(const std::string& commandLine) {
  values_ = ApplyCommandLine(ParseCommandLine(commandLine));
  // The install instance needs the version it installs.
  if (values_.startMode == 5 && values_.newestVersion.empty()) return false;
  ChooseLanguage();
  if (values_.clientWindowName.empty()) values_.clientWindowName = GetText(2);
  if (values_.newestVersion.empty() || values_.newestVersion == "0") ReadGeneralValue(24, values_.newestVersion);
  return true;
}

int RenovoMain(const std::string& commandLine) {
  CRenovoApp app;
  app.InitInstance(commandLine);
  return 0;
}

}  // namespace rnv
