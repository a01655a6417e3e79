/*
 * Builds the list of location-service URLs, then runs the query over them on one thread until an
 * answer or a refusal ends it. Query copies the account first, because the choice of log-in path
 * reads it, then fills the list and starts the thread. From there each attempt's status passes
 * through TakeAnswer, whose true return makes RequestThread set the finished flag. That flag is
 * shared with the owner: the loops test it before each attempt, and setFinished uses it to cut a
 * running one through the registered watch.
 */
#include "core/maincontrol/MainControlRequest.h"

#include <cstdarg>
#include <random>
#include <string>

#include "core/http/EngineSettings.h"
#include "core/http/TempLog.h"
#include "core/maincontrol/KTURL.h"
#include "core/maincontrol/MCRequest.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetClock.h"
#include "core/util/NetLog.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/textconv.h"
#include "win32/joiner.h"

namespace wirelane {

namespace {

std::atomic<MCRandomSource> randomSource{nullptr};

// Seeds a new generator on each draw, so no generator state is shared between queries. The mask
// keeps the number non-negative; RequestThread looks only at its lowest bit.
int32_t DrawRandom() {
  if (MCRandomSource source = randomSource.load()) return source();
  std::minstd_rand generator(static_cast<uint32_t>(qv::NowMs()));
  return static_cast<int32_t>(generator() & 0x7FFFFFFF);
}

}  // namespace

void MC_SetRandomSource(MCRandomSource source) { randomSource = source; }

MCLocation MC_MakeLocation(const char* url, bool personal) {
  CKTURL parts;
  parts.SetURL(url);
  MCLocation location;
  location.host = parts.host;
  location.port = parts.port;
  location.scheme = parts.scheme;
  std::string path = parts.path.c_str();
  // The log-in path is appended to a path ending in a slash: "/x" becomes "/x/client/vuv/login",
  // and an empty path gives "/client/vuv/login".
  if (path.empty() || path.back() != '/') path += '/';
  path += personal ? "client/vuv/login2" : "client/vuv/login";
  location.path.assign(path.c_str());
  return location;
}

std::vector<MCLocation> MC_LocationsFromSetting(const char16_t* setting, bool personal) {
  std::vector<MCLocation> locations;
  std::u16string_view rest = setting ? qv::WideView(setting) : std::u16string_view();
  while (!rest.empty()) {
    const size_t comma = rest.find(u',');
    const std::u16string_view item = rest.substr(0, comma);
    if (item.empty()) break;
    std::string url = qv::Utf16ToUtf8(item);
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme < 1) url = "https://" + url;
    locations.push_back(MC_MakeLocation(url.c_str(), personal));
    if (comma == std::u16string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return locations;
}

CMainControlRequest::CMainControlRequest(CTempLog* loginLog) : m_status(MC_NO_ANSWER), m_loginLog(loginLog) {
  if (m_loginLog) m_loginLog->AddRef();
}

CMainControlRequest::~CMainControlRequest() {
  NWOS_MainControlResult_Free(m_result);
  NWO_free(m_account);
  if (m_loginLog) m_loginLog->Release();
}

void CMainControlRequest::setFinished(bool finished) {
  std::lock_guard<std::mutex> lock(m_finishLock);
  m_finished = finished;
  // Only wakes the watch's thread, which cuts the attempt without this lock.
  if (finished && m_attemptWatch) m_attemptWatch->Finish();
}

// Takes ownership of the record: it is freed by the next setResult or by the destructor.
void CMainControlRequest::setResult(NWOS_MainControlResult* result) {
  NWOS_MainControlResult_Free(m_result);
  m_result = result;
}

void CMainControlRequest::AddLoginLogA(const char* format, ...) {
  if (m_finished || !m_loginLog || !format) return;
  va_list args;
  va_start(args, format);
  CKTStringA line = string_formatV(format, args);
  va_end(args);
  if (!line.isEmpty()) m_loginLog->AppendLoginLogA(line.c_str());
}

void CMainControlRequest::LoadControlFromSettings() {
  WCHAR setting[1025] = {};
  NWO_ReadTestString(u"SERVER", u"main_control", setting, 1025);
  for (MCLocation& location : MC_LocationsFromSetting(setting, m_account && m_account->bPersonal))
    m_locations.push_back(std::move(location));
}

void CMainControlRequest::getDefaultControl() {
  ADDRA_WebservoEntry* entries = nullptr;
  INT count = 0;
  ADDRA_GetWebservoUrls(u"control", &entries, &count);
  if (!entries) {
    NET_LOG_AS("CMainControlRequest::getDefaultControl", "client_debug", "No location service info");
    return;
  }
  const bool personal = m_account && m_account->bPersonal;
  for (INT i = 0; i < count; ++i) {
    // Terminates the text inside its array before the conversion looks for the end.
    entries[i].url[1023] = 0;
    const std::string url = qv::Utf16ToUtf8(qv::WideView(entries[i].url));
    m_locations.push_back(MC_MakeLocation(url.c_str(), personal));
  }
  PALA_FreeMemory(entries);
}

bool CMainControlRequest::Query(const NWOS_LoginAccount* account) {
  if (m_started || m_done || !account || !account->szAccount[0]) return false;
  if (account->bPersonal && !account->szPassword[0]) {
    NET_LOG_AS("CMainControlRequest::Query", "unkown_error", "It's a personal account but not password");
    return false;
  }
  // An earlier call that failed before starting the thread may have left an account here; such a
  // call can be repeated because m_started is still false.
  NWO_free(m_account);
  m_account = NWOS_LoginAccount_Dup(account);
  if (!m_account) return false;
  m_locations.clear();
  LoadControlFromSettings();
  // The address library is asked only when the setting yields no location, so configured URLs
  // replace the default ones and are not mixed with them.
  if (m_locations.empty()) getDefaultControl();
  if (m_locations.empty()) {
    NET_LOG_AS("CMainControlRequest::Query", "unkown_error", "Failed to load main control server infos.");
    return false;
  }
  // This reference belongs to the thread, which releases it as its last step. It is taken before
  // the start because the thread may end before StartJoinedThread returns; a failed start gives it
  // back below.
  AddRef();
  // Nobody joins the thread but the joiner: the library's close waits for it, having
  // finished the query, so that no attempt runs on once the library may be unloaded.
  if (!qv::StartJoinedThread([this] { RequestThread(); }, {}, NWO_LibraryThreads())) {
    Release();
    return false;
  }
  m_started = true;
  return true;
}

void CMainControlRequest::RequestThread() {
  m_thread = std::this_thread::get_id();
  const bool curlEnabled = NWO_ReadTestInt(u"TEST", u"curl_enable", 1) != 0;
  const bool curlFirst = curlEnabled && (DrawRandom() & 1) != 0;
  // With locations A and B and libcurl first, stage 0 tries curl A, curl B, native A, native B by
  // host name, and stage 1 repeats the four by remembered address: eight attempts at most. With
  // curl_enable at 0 the native method runs alone, four at most.
  for (int stage = 0; stage < 2 && !m_finished; ++stage) {
    const bool useIP = stage == 1;
    const char* target = useIP ? "ip" : "host";
    for (const MCLocation& location : m_locations) {
      if (m_finished) break;
      NET_LOG_AS("CMainControlRequest::RequestThread", "client_debug", curlFirst ? "Main control: curl method with %s" : "Main control: native method with %s",
             target);
      if (Attempt(curlFirst, location, useIP)) setFinished(true);
    }
    // The other method, where there is one.
    if (curlEnabled) {
      for (const MCLocation& location : m_locations) {
        if (m_finished) break;
        NET_LOG_AS("CMainControlRequest::RequestThread", "client_debug", curlFirst ? "Main control: native method with %s" : "Main control: curl method with %s",
               target);
        if (Attempt(!curlFirst, location, useIP)) setFinished(true);
      }
    }
  }
  // Set before the waiters are woken, so that they find the query done. Release comes last because
  // it may destroy the object.
  m_done = true;
  // The log-in thread waits for this end.
  NetNotifyWaits();
  Release();
}

bool CMainControlRequest::Attempt(bool useCurl, const MCLocation& location, bool useIP) {
  return useCurl ? RequestUsingCURL(location, useIP) : RequestUsingNative(location, useIP);
}

bool CMainControlRequest::RequestUsingCURL(const MCLocation& location, bool useIP) {
  CMCRequestCURL attempt(this);
  m_requesting = true;
  const int32_t status = attempt.OpenRequest(m_account, location, useIP);
  m_requesting = false;
  return TakeAnswer(status, attempt.result());
}

bool CMainControlRequest::RequestUsingNative(const MCLocation& location, bool useIP) {
  CMCRequestWIN attempt(this);
  m_requesting = true;
  const int32_t status = attempt.OpenRequest(m_account, location, useIP);
  m_requesting = false;
  return TakeAnswer(status, attempt.result());
}

bool CMainControlRequest::TakeAnswer(int32_t status, const NWOS_MainControlResult* parsed) {
  // Stored for each attempt, so a query that runs out of locations keeps the status of its last
  // one.
  m_status = status;
  // An answer, and every refusal of the service, ends the query.
  if (status == MC_OK || status == MC_BAD_ANSWER || (status >= MC_REFUSED_2 && status <= MC_REFUSED_3)) {
    // The attempt is a local of the caller, so the query keeps a copy that outlives it.
    setResult(parsed ? NWOS_MainControlResult_Dup(parsed) : nullptr);
    return true;
  }
  if (status != MC_NO_ANSWER && status != MC_FAILED && status != MC_UNUSED)
    NET_LOG_AS("CMainControlRequest::RequestUsingCURL", "client_debug", "Unkown the result : %d", status);
  return false;
}

CMCAttemptWatch::CMCAttemptWatch(CMainControlRequest& request, std::optional<std::chrono::milliseconds> bound,
                                 std::function<void()> cut)
    : m_request(request), m_watch(bound, std::move(cut)) {
  // The finish may come before the watch is registered. As setFinished changes the flag under this
  // lock, either it sees the pointer or the test below sees the flag, and no finish is missed.
  std::lock_guard<std::mutex> lock(m_request.m_finishLock);
  m_request.m_attemptWatch = &m_watch;
  if (m_request.m_finished) m_watch.Finish();
}

CMCAttemptWatch::~CMCAttemptWatch() {
  // Runs before the m_watch member is destroyed, so setFinished can't reach a watch that is gone.
  std::lock_guard<std::mutex> lock(m_request.m_finishLock);
  m_request.m_attemptWatch = nullptr;
}

}  // namespace wirelane
