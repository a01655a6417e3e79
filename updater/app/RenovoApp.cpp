/*
 * Decides at start-up whether this instance may go on, and starts other programs when it ends.
 * InitInstance reads the command line, checks for an elevated updater, refreshes the copies and
 * picks language and version, in that order. It merely records a needed restart in relaunchPath_
 * or elevatedRelaunch_, and the destructor carries it out. Both work on values_, which
 * SetExitStarts can replace in between.
 */
#include "updater/app/RenovoApp.h"

#include <strings.h>

#include "updater/app/Texts.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Elevation.h"
#include "updater/core/Folders.h"
#include "updater/core/Settings.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

constexpr char kEngineName[] = "Tabrix.dll";

bool SameFolder(const std::string& a, const std::string& b) {
  // Trailing separators are dropped, but one character is kept so that the root "/" does not
  // become empty. "C:\App\" and "c:\app" count as the same folder.
  auto trimmed = [](std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
  };
  return !strcasecmp(trimmed(a).c_str(), trimmed(b).c_str());
}

bool CopyOver(const std::string& from, const std::string& to) {
  // FALSE lets the copy replace an existing file, which a refresh depends on.
  return CopyFileW(qv::Utf8ToUtf16(from).c_str(), qv::Utf8ToUtf16(to).c_str(), FALSE) != 0;
}

// Without a separator the search gives npos, and adding 1 wraps it to 0, so the whole text is
// returned.
std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

bool MutexExists(const char* name) {
  HANDLE mutex = OpenMutexW(0x1F0001, FALSE, qv::Utf8ToUtf16(name).c_str());
  if (!mutex) return false;
  // The handle is closed at once, or this check would itself keep the mutex alive.
  CloseHandle(mutex);
  return true;
}

}  // namespace

bool StartUpdaterElevated(const std::string& parameters) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The call must finish its work before it returns, since the destructor uses it just before the
  // program ends. Error boxes are suppressed and the failure is logged instead.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = u"runas";
  // The structure holds bare pointers into these strings, so they have to live until the call is
  // over.
  const std::u16string file = qv::Utf8ToUtf16(OwnProgramPath()), line = qv::Utf8ToUtf16(parameters);
  info.lpFile = file.c_str();
  info.lpParameters = line.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return true;
  WriteLog("the elevated start failed: %u", static_cast<unsigned>(GetLastError()));
  return false;
}

std::string OwnProgramPath() { return qv::JoinPath(OwnFolder(), FileNameOf(qv::ProgramPath())); }

bool CopyUpdaterFiles(const std::string& clientFolder, const std::string& folder) {
  const std::string self = OwnProgramPath();
  const bool program = CopyOver(self, qv::JoinPath(folder, FileNameOf(self)));
  const std::string engine = qv::SharedObjectName(kEngineName);
  // The engine is copied even if the program was not, so a false result can leave one of the two
  // files in the folder.
  const bool library = CopyOver(qv::JoinPath(clientFolder, engine), qv::JoinPath(folder, engine));
  return program && library;
}

CRenovoApp::CRenovoApp() {
  // The log is set up before InitInstance parses the command line, so that the parser's lines
  // reach the chosen file.
  const LogSettings log = ReadLogSettings();
  if (!log.fileName.empty()) {
    CurrentLog().SetFileName(qv::JoinPath(DownloadFolder(), log.fileName));
    CurrentLog().SetLevel(log.level);
  }
  WriteLog("update program begin : %s", OwnFolder().c_str());
}

CRenovoApp::~CRenovoApp() {
  if (startClient_) {
    startClient_ = false;
    const std::string path = GetClientProgramPath(values_);
    WriteLog("start main program filepath = %s startmode = %d", path.c_str(), values_.startMode);
    ShellExecuteW(nullptr, nullptr, qv::Utf8ToUtf16(path).c_str(), nullptr, nullptr, SW_SHOW);
  }
  // This and the elevated start exclude each other: InitInstance returns before preparing a copy
  // when it chooses the elevated one.
  if (!relaunchPath_.empty()) {
    WriteLog("start update program again filepath = %s startmode = %d mainprogrampath = %s", relaunchPath_.c_str(),
             values_.startMode, GetClientProgramPath(values_).c_str());
    ShellExecuteW(nullptr, u"open", qv::Utf8ToUtf16(relaunchPath_).c_str(),
                  qv::Utf8ToUtf16(SixKeyLine(values_)).c_str(), nullptr, SW_SHOW);
  }
  if (elevatedRelaunch_) {
    const std::string self = OwnProgramPath();
    StartUpdaterElevated(SixKeyLine(values_));
    WriteLog("start update program again filepath = %s startmode = %d mainprogrampath = %s", self.c_str(),
             values_.startMode, GetClientProgramPath(values_).c_str());
  }
  WriteLog("update program end : %s", OwnFolder().c_str());
}

void CRenovoApp::SetExitStarts(bool startClient, const StartValues& values) {
  startClient_ = startClient;
  // The command lines for a relaunch are built from these values too, so they affect more than the
  // client's start.
  values_ = values;
}

// A non-elevated start meets an updater that already runs elevated: it ends and starts
// itself elevated, so that the two can talk across the elevation boundary.
bool CRenovoApp::ElevationHandOver() const {
  // The instance started elevated fails the third test, which keeps it from handing over again.
  return IsUacEnabled() && MutexExists(kInstanceName) && !IsProcessElevated() && IsOtherUpdaterElevated() != 0;
}

// The client folder keeps a current updater, and so does the Bin folder with the engine.
void CRenovoApp::RefreshCopies() const {
  // With no known client folder, or when running from it, there is no other place to refresh.
  // Failed copies below do not stop the run.
  if (values_.clientFolder.empty() || SameFolder(values_.clientFolder, OwnFolder())) return;
  const std::string self = OwnProgramPath();
  // The client folder gets the program alone, because it is the source of the engine.
  CopyOver(self, qv::JoinPath(values_.clientFolder, FileNameOf(self)));
  CopyUpdaterFiles(values_.clientFolder, BinFolder());
}

// An updater that runs from the client folder cannot replace its own file: a copy runs
// again from the Bin folder (or the temporary folder) when this one ends.
void CRenovoApp::PrepareRelaunchCopy() {
  if (values_.startMode == 5) return;
  const std::string own = OwnFolder();
  bool copy = false;
  if (values_.startMode != 0) {
    // In the other modes a copy is needed only when running from the client folder. The copy runs
    // elsewhere, so it makes no further one.
    copy = !values_.clientFolder.empty() && SameFolder(values_.clientFolder, own);
  } else if (!SameFolder(own, BinFolder()) && !SameFolder(own, DownloadFolder())) {
    copy = true;
    // The folder has to be noted now: the copy runs from another place and learns the client's
    // folder from path=.
    values_.clientFolder = own;
  }
  if (!copy) return;
  std::string folder = BinFolder();
  if (!CopyUpdaterFiles(values_.clientFolder, folder)) {
    folder = DownloadFolder();
    // If neither folder takes both files, relaunchPath_ stays empty and no copy is started at the
    // end.
    if (!CopyUpdaterFiles(values_.clientFolder, folder)) return;
  }
  relaunchPath_ = qv::JoinPath(folder, FileNameOf(OwnProgramPath()));
}

bool CRenovoApp::InitInstance(const std::string& commandLine) {
  values_ = ApplyCommandLine(ParseCommandLine(commandLine));
  // Comes ahead of the copying, so an instance that only hands over leaves the files untouched.
  if (ElevationHandOver()) {
    WriteLog("an updater runs elevated: this one starts again elevated");
    elevatedRelaunch_ = true;
    return false;
  }
  RefreshCopies();
  PrepareRelaunchCopy();
  // The install instance needs the version it installs.
  if (values_.startMode == 5 && values_.newestVersion.empty()) return false;
  // Must come before GetText, which looks up the window name in the chosen language.
  ChooseLanguage();
  if (values_.clientWindowName.empty()) values_.clientWindowName = GetText(2);
  if (values_.newestVersion.empty() || values_.newestVersion == "0") ReadGeneralValue(24, values_.newestVersion);
  return true;
}

int RenovoMain(const std::string& commandLine) {
  // The destructor runs when this function returns and performs the recorded starts.
  CRenovoApp app;
  app.InitInstance(commandLine);
  return 0;
}

}  // namespace rnv
