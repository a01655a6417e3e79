// Fetching the two flag sets and reading the services' answers.
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "FlagJson.h"
#include "ToggleboxData.h"
#include "journo/journo.h"
#include "basewell/basewell.h"
#include "metrix/metrix.h"
#include "wininet/tlspolicy.h"
#include "win32/clock.h"

namespace togglebox {


// Holds all that differs between the two services, so that FetchAndWait, Fetch and ProcResponse
// can serve both through member pointers. The values are matched to the fields of Service by
// position, so their order matters.
const CToggleboxData::Service CToggleboxData::kFeatureFlags = {
    "service_version",
    "feature_flag",
    kStageFlagRequest,
    &CToggleboxData::m_flags,
    &CToggleboxData::m_flagAnswered,
    &CToggleboxData::m_flagThread,
    &CToggleboxData::FlagUrl,
    &CToggleboxData::ProcToggleboxResponse,
    "[%s] Thread for togglebox is still running...",
};

const CToggleboxData::Service CToggleboxData::kDetention = {
    "service_detention_version",
    "detention",
    kStageDetentionRequest,
    &CToggleboxData::m_detention,
    &CToggleboxData::m_detentionAnswered,
    &CToggleboxData::m_detentionThread,
    &CToggleboxData::DetentionUrl,
    &CToggleboxData::ProcDetentionResponse,
    "[%s] Thread for detention is still running...",
};

namespace {

// The number of looks that make up about 5000 ms of waiting in FetchAndWait; a kLook of 100 would
// give 50.
constexpr int kAnswerLooks = 5000 / kLook;

// A flag answer is a short list of ids and values; one past this is no answer of the
// services, and is refused rather than held in memory while the request may last.
constexpr size_t kMostAnswerBytes = size_t(4) << 20;

// The store pointer is only compared with the current store and never followed.
struct Transfer {
  CToggleboxData* store;
  std::string answer;
  bool tooLarge = false;
};

// Collects the answer while the store is still the library's; a dropped store aborts, and so
// does an answer beyond its bound.
size_t OnAnswerData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Taking fewer bytes than offered makes curl end the transfer with a write error, so Fetch never
  // hands on a partial answer.
  if (CurrentStore().get() != transfer->store) return 0;
  // Subtracting from the bound cannot wrap, since the answer never grows past it. With 4194000 of
  // 4194304 bytes held, a piece of 304 bytes is taken and one of 305 is refused.
  if (size * count > kMostAnswerBytes - transfer->answer.size()) {
    transfer->tooLarge = true;
    return 0;
  }
  transfer->answer.append(data, size * count);
  return size * count;
}

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

}  // namespace

// Starts the fetch on the service's own thread and polls for its answer. False means that the
// thread was busy or did not start, the store was stopped, or no answer came in time; in the last
// two cases the fetch may still be running.
bool CToggleboxData::FetchAndWait(const Service& service) {
  FlagThread& thread = this->*service.thread;
  if (thread.IsRunning()) {
    TOGGLEBOX_LOG(service.stillRunning, kLogName);
    return false;
  }
  // The captured pointer keeps the store alive for a fetch that outlasts this wait. The service
  // can be captured by reference because both are static.
  const bool started = thread.Start([self = shared_from_this(), &service] {
    if (self->IsLibraryStore()) self->Fetch(service);
  });
  if (!started) return false;
  for (int look = 0; look < kAnswerLooks; ++look) {
    if (this->*service.answered) return true;
    if (m_stop) return false;
    Sleep(kLook);
  }
  // One more look, for an answer that came during the last sleep.
  return this->*service.answered;
}

// Runs on a fetch thread and blocks for the whole request. Any early return leaves the answered
// flag unset, so a waiting FetchAndWait runs to its limit.
void CToggleboxData::Fetch(const Service& service) {
  SetErrorStage(service.requestStage);
  JsonPtr body(cJSON_CreateObject());
  if (!body) return;
  cJSON_AddNumberToObject(body.get(), "1", m_clientCode);
  // The version last stored for this account and company, or 0 when there is none.
  cJSON_AddNumberToObject(body.get(), "2", GetServiceVersion(service.serviceName));
  cJSON_AddStringToObject(body.get(), "3", Account().c_str());
  cJSON_AddStringToObject(body.get(), "4", Company().c_str());
  cJSON_AddStringToObject(body.get(), "5", Token().c_str());
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(body.get()), cJSON_free);
  if (!text || !*text) return;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  const std::string url = (this->*service.url)();
  Transfer transfer{this, {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnAnswerData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // The services are asked without certificate checks; the process policy decides whether
  // that wish is honoured (only for test servers).
  qv::tls::ApplyToCurl(curl, true, true);
  // curl does not copy this text, so it must live until curl_easy_perform has returned.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(text.get())));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_requestMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_requestMs);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An answer that declares a larger size is refused before its body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMostAnswerBytes));
  PALA_curl_set_sharedhandle(curl);
  TOGGLEBOX_LOG("[%s] Send request: %s,\n         data: %s", kLogName, url.c_str(), text.get());
  const CURLcode rc = curl_easy_perform(curl);
  TOGGLEBOX_LOG("[%s] Send request done with code: %d", kLogName, static_cast<int>(rc));
  curl_easy_cleanup(curl);
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    TOGGLEBOX_LOG("[%s] The answer is larger than 4 MiB: refused", kLogName);
  // The answer is read whole, however many pieces it came in.
  if (rc == CURLE_OK && IsLibraryStore()) (this->*service.handler)(transfer.answer);
}

void CToggleboxData::ProcToggleboxResponse(const std::string& answer) {
  CFunTimeCollection timer(__FILE__, __LINE__, "CToggleboxData::ProcToggleboxResponse", "network", nullptr);
  SetErrorStage(kStageFlagAnswer);
  TOGGLEBOX_LOG("[%s] Recv response: %s,\n          data: %s", kLogName, FlagUrl().c_str(), answer.c_str());
  // A 0 means that the wait can end, not that flags arrived: an empty or unreadable answer counts
  // too.
  if (ProcResponse(kFeatureFlags, answer) == 0) m_flagAnswered = true;
}

void CToggleboxData::ProcDetentionResponse(const std::string& answer) {
  CFunTimeCollection timer(__FILE__, __LINE__, "CToggleboxData::ProcDetentionResponse", "network", nullptr);
  SetErrorStage(kStageDetentionAnswer);
  TOGGLEBOX_LOG("Recv response: %s,\n          data: %s", DetentionUrl().c_str(), answer.c_str());
  if (ProcResponse(kDetention, answer) == 0) m_detentionAnswered = true;
}

// False only when the answer is no JSON. A true answer may still carry an error code or no flags,
// so callers look at the code first and then at listed.
bool ReadFlagAnswer(const std::string& answer, FlagAnswer* read) {
  JsonPtr json(cJSON_ParseWithLength(answer.data(), answer.size()));
  if (!json) return false;
  // A missing code reads as -1, so such an answer is treated as an error and not as success.
  read->code = cJSON_GetInt(json.get(), "4");
  if (read->code != 0) return true;
  const cJSON* flags = cJSON_GetItem(json.get(), "3", kJsonArray);
  if (!flags || cJSON_GetArraySize(flags) == 0) return true;
  read->listed = true;
  read->version = cJSON_GetInt(json.get(), "2");
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, flags) {
    const int id = cJSON_GetInt(element, "1");
    // For the elements (7, "a"), (7, "b") and (8, no text), the result is just 7 with "a".
    const char* value = cJSON_GetString(element, "2");
    // An element without a text value is left out; the first value of an id stays.
    if (value) read->flags.emplace(id, value);
  }
  return true;
}

// Answers 0 when the service is done for this round and -1 when the waiting load should count as
// failed. Codes 1, 2, -3 and -2 give 0, so loading goes on with the flags read from the database.
int CToggleboxData::ProcResponse(const Service& service, const std::string& answer) {
  if (answer.empty()) return 0;
  FlagAnswer read;
  if (!ReadFlagAnswer(answer, &read)) return 0;
  if (read.code != 0) {
    SetErrorCode(read.code);
    if (read.code == 1 || read.code == 2 || read.code == -3) return 0;
    // A new token leads to OnHostToken, which reloads everything, so nothing is retried here.
    if (read.code == -2) {
      AskHostForToken();
      return 0;
    }
    return -1;
  }
  // An answer without flags leaves the table, the database and the stored version as they were.
  if (!read.listed) return 0;
  // A missing version reads as -1 and must not replace the stored one.
  if (read.version >= 0) UpdateServiceVersion(service.serviceName, read.version);
  const int key = GetServiceKey(service.serviceName);
  if (key == -1) return 0;
  // Held over the table change and the database write, so LoadFromStore cannot read between the
  // two.
  std::lock_guard<std::mutex> lock(m_storeLock);
  FlagTable& table = this->*service.table;
  // The whole set is replaced: a flag that the answer no longer lists is gone from memory.
  table = std::move(read.flags);
  WriteFeatureInfo(table, service.kind, key);
  return 0;
}

}  // namespace togglebox
