// The management-site request: one queued exchange with the site of a service id, the host's
// token in its query, and its answer handed to the answer parser (or its failure to the error
// callback). The manager remembers the merged poll under way.
#pragma once

#include <atomic>
#include <string>

#include "common/HttpRequest.h"
#include "webservo/mgtrecords.h"

namespace webhall {

// (body, length, output) -> nonzero when the answer was accepted.
using MgtAnswerParser = int (*)(const char* body, int length, HTTPS_Output* output);
// (type, status, request id, error record).
using MgtErrorCallback = void (*)(int type, int status, int requestId, WEBPS_Mgt_ErrorInfo* record);

class CEMWebRequest : public CEMHttpRequest {
 public:
  CEMWebRequest(const char* typeName, int type, CKTWebservo* service);

  void Run() override;
  bool CanRun() override;
  bool UseWebToken() override { return false; }
  void SetExtraInfo(void* info) override;
  void* GetExtraInfo() override { return m_extraInfo; }
  // The payload reaches the parser through the output record, never through here.
  void* GetUserData() override { return nullptr; }
  int StartRequest(HTTPS_Output* output) override;

  void SetSubPath(const WCHAR* path) { m_subPath = path ? path : u""; }
  void SetServiceId(const WCHAR* id) { m_serviceIdText = id ? id : u""; }
  void SetExtraQuery(const WCHAR* query) { m_extraQuery = query ? query : u""; }
  void SetServiceInfo(int scheme, int port, const char* host, const char* path);
  // Takes a whole URL (its port, else the scheme's default). False for a URL that is neither
  // http nor https.
  bool SetFullUrl(const WCHAR* url);
  void SetAnswerHandlers(MgtAnswerParser parser, MgtErrorCallback error) {
    m_parser = parser;
    m_error = error;
  }

  const std::string& Host() const { return m_host; }
  const std::string& PathAndQuery() const { return m_path; }
  int Port() const { return m_port; }
  int Scheme() const { return m_scheme; }

 protected:
  ~CEMWebRequest() override;

 private:
  // Cancelled, or stopped by the queue while in its exchange (the library's close among
  // others): the request reports nothing, as the queue drops a stopped request's result.
  bool Dropped() const { return m_cancelled || m_enabled == 0; }
  void FillServiceInfo();
  void FillTokenInfo();
  // The query every request carries (ids, language, client), after `path`.
  std::u16string CommonQuery(const std::u16string& path) const;

  WCHAR* m_extraInfo = nullptr;
  std::u16string m_subPath;
  std::u16string m_serviceIdText;
  std::u16string m_extraQuery;
  int m_scheme = 3;
  std::string m_host;
  std::string m_path;
  int m_port = 0;
  std::atomic<bool> m_cancelled{false};
  MgtAnswerParser m_parser = nullptr;
  MgtErrorCallback m_error = nullptr;
};

// Basewell's scheme codes of parsed URLs.
constexpr int kSchemeHttp = 3;
constexpr int kSchemeHttps = 4;

// Joins a base path and a sub-path with one separator ("/" or "?").
std::u16string JoinMgtPath(const std::u16string& base, const std::u16string& sub);
// Percent-encodes the query of a path (the text after its first "?").
std::u16string UrlEncodeObject(const std::u16string& path);

// Installs the answer parser and error callback and queues the request; the request id, 0 for
// a null request or one the queue refused (then released here).
LONG QueueWebRequest(CEMWebRequest* request);

// The manager: exists from WEBPA_Init to WEBPA_Release.
struct CEMWebRequestMgr {
  std::atomic<LONG> pendingMergedPoll{0};
};
CEMWebRequestMgr* WebRequestMgr();
// The pending merged poll's id, 0 when none (or no manager).
LONG PendingMergedPoll();
void SetPendingMergedPoll(LONG id);
// Clears the pending merged poll when it is `id`.
void ClearPendingMergedPoll(LONG id);

}  // namespace webhall

class EDMC_CContact;
namespace webhall {
// The data manager's current user (Recordhub loaded by name once; null when it is missing).
EDMC_CContact* CurrentUserContact();
// Whether the current user is online (a missing data manager counts as online).
bool CurrentUserOnline();
// The current user's id, which the main client is told with every token request (empty
// without a data manager or user).
std::u16string CurrentUserId();
}  // namespace webhall
