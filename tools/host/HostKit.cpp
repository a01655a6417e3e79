/*
 * Sets up a process to run the messaging library against loopback test servers, and adds small
 * pipe and memory helpers. The setup lives in process-wide state (service URLs, QV_APP_DIR, TLS
 * policy), so a later call replaces what an earlier one set. Callers make the folder, write the
 * settings into it, point the gateway at the server and then load the library, whose bound
 * functions they call directly.
 */
#include "tools/host/HostKit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "urlatlas/urlatlas.h"
#include "win32/module.h"
#include "wininet/tlspolicy.h"

namespace qvhost {

void HoldDataManager() {
  // The main client links its data manager and holds it for its whole run, so the libraries
  // that load and free it around each use (a statistics record's stamp, a signed request's
  // time) only count references; without it each use would load it from disk.
  static const HMODULE dataManager = LoadLibraryW(u"Recordhub.dll");
  (void)dataManager;
}

// The module handle is neither kept nor freed here, so the library stays loaded and the bound
// pointers stay usable. After a false return some pointers may still be null.
bool Wirelane::Load() {
  HoldDataManager();
  HMODULE module = LoadLibraryW(u"Wirelane.dll");
  if (!module) {
    std::fprintf(stderr, "cannot load Wirelane: %s\n", qv::LastLoadError().c_str());
    return false;
  }
  openApi = reinterpret_cast<OpenApi>(GetProcAddress(module, "NWOA_OpenAPI"));
  startLogin = reinterpret_cast<OneArgument>(GetProcAddress(module, "NWOA_StartLogin"));
  logOut = reinterpret_cast<OneArgument>(GetProcAddress(module, "NWOA_LogOut"));
  closeApi = reinterpret_cast<NoArgument>(GetProcAddress(module, "NWOA_CloseAPI"));
  messageName = reinterpret_cast<MessageName>(GetProcAddress(module, "NWO_GetMessageName"));
  if (openApi && startLogin && logOut && closeApi && messageName) return true;
  std::fprintf(stderr, "Wirelane lacks an operation the host needs\n");
  return false;
}

NWOS_StartLoginInfo TcpLogin(const std::string& account, const std::string& password, const std::string& resource,
                             uint16_t port) {
  NWOS_StartLoginInfo info{};
  // Type 2 is what the host's login command calls tcp, and nProto 1 below marks the server entry
  // the same way.
  info.nConnectType = 2;
  info.bTls = 1;
  SetText(info.stAccount.szAccount, account);
  SetText(info.stAccount.szPassword, password);
  SetText(info.stAccount.szResource, resource);
  SetText(info.stServers.stTcp.szHost, "127.0.0.1");
  info.stServers.stTcp.wPort = port;
  info.stServers.stTcp.nProto = 1;
  return info;
}

namespace {
testkit::HttpServerOptions Https() {
  testkit::HttpServerOptions options;
  options.tls = true;
  return options;
}
}  // namespace

OAuthGateway::OAuthGateway(const std::string& salt, const std::string& login, const std::string& password)
    : web(Https()), oauth(salt) {
  oauth.Mount(web);
  testkit::OAuthUser user;
  user.login = login;
  user.password = password;
  oauth.AddUser(user);
}

testkit::xmpp::XmppServerOptions TokenAccounts(const std::string& login, int count) {
  testkit::xmpp::XmppServerOptions options;
  // For demo@corp and a count of 2 this adds at-demo@corp-1 and at-demo@corp-2, both mapped to
  // demo@corp.
  for (int serial = 1; serial <= count; ++serial)
    options.accounts.push_back({"at-" + login + "-" + std::to_string(serial), login});
  return options;
}

void SetGateway(const std::string& url) {
  urlatlas::Reset();
  urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(url)});
}

std::filesystem::path MakeAppFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so pattern holds the real path from here on.
  if (!mkdtemp(pattern.data())) return {};
  setenv("QV_APP_DIR", pattern.c_str(), 1);
  return pattern;
}

void TrustTestServers(const std::filesystem::path& folder, const std::string& ca, const std::string& salt,
                      const std::string& more) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // function returns. The salt line ends with a newline, which lets `more` open its own section.
  std::ofstream(folder / "eimtest.ini") << "[TLS]\nca_file=" << ca << "\n[WEBSERVICE]\nenabled=1\nkelda_salt_string="
                                        << salt << "\n"
                                        << more;
  qv::tls::SetPolicy({ca, false});
}

long ResidentKb() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  // The second field counts pages: 500 resident pages of 4096 bytes give 500 * 4 = 2000 kB.
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

bool WriteAll(int fd, const std::string& text) {
  // A partial write counts as failure and is not resumed.
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reading one byte at a time leaves whatever follows the newline in the descriptor for the next
// reader.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace qvhost
