// The service object: which transport each try uses, how many tries, which failures are tried
// again, where a download resumes, and the outcome as JSON.
#include <json/value.h>
#include <json/writer.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "FileCurlTransports.h"
#include "FileHttpTransports.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"

CFilecourier::CFilecourier() = default;
// Copying and assigning carry nothing over from the other object.
CFilecourier::CFilecourier(const CFilecourier&) {}
CFilecourier& CFilecourier::operator=(const CFilecourier&) { return *this; }
CFilecourier::~CFilecourier() = default;

namespace filecourier {
namespace {

// These two values match the outcomes of rand() % 2 in PickMethod, so renumbering them would break
// the random choice.
constexpr int kPickWinInet = 0;
constexpr int kPickCurl = 1;

// Keeps the caller's settings and runs each try on a fresh transport, which Hand supplies with
// those settings. Method names, error codes and error texts pile up over the tries and are joined
// later for the status JSON.
class CFilecourierImpl : public CFilecourier {
 public:
  // Alternating allows two tries, one for each transport; every other method gets a single one.
  explicit CFilecourierImpl(HTTP_TRANS_METHOD method)
      : m_method(method), m_maxTries(method == HTTP_TRANS_ALTERNATE ? 2 : 1) {}
  ~CFilecourierImpl() override = default;

  int SetProxy(const char* host, uint16_t port, const char* user, const char* password) override {
    m_proxyHost = host ? host : "";
    m_proxyPort = port;
    m_proxyUser = user ? user : "";
    m_proxyPassword = password ? password : "";
    return 0;
  }
  void SetPostString(const char* text, int flag) override {
    m_postText = text ? text : "";
    m_postFlag = flag;
  }
  void SetRequestMethod(int method) override { m_requestMethod = method; }
  int SetCancelCallback(FilecourierCancelCallback callback, void* user) override {
    m_cancel = callback;
    m_cancelUser = user;
    return 0;
  }
  int SetNotifyCallback(FilecourierNotifyCallback callback, void* user) override {
    m_notify = callback;
    m_notifyUser = user;
    return 0;
  }
  // Holds one callback, so a second call replaces the first, unlike the list inside the transport.
  int AddProgressCallback(FilecourierProgressCallback callback, void* context) override {
    m_progress = callback;
    m_progressContext = context;
    return 0;
  }
  int GetTryCount() override { return m_tries; }
  // Works after Upload or Download has returned because the last transport is kept until the next
  // try replaces it.
  float GetSpeed() override { return m_transport ? m_transport->GetSpeed() : 0.0f; }
  // Gives the newest recorded failure; a later successful try does not remove it.
  int GetLastErrorCode() override { return m_errorCodes.empty() ? FILECOURIER_ERROR_UNSPECIFIED : m_errorCodes.back(); }
  // Releases the text that GetStatusInfoAsJson hands out.
  void FreeString(char* text) override { PALA_FreeMemory(text); }

  int Upload(const char* path, int64_t size, const char* uploadUrl, const char* queryUrl) override {
    m_path = path ? path : "";
    m_size = size;
    m_succeeded = false;
    int result = -1;
    while (m_tries < m_maxTries && !m_succeeded) {
      // Asked before every try, the first included; a cancel here returns -1 without recording an
      // error.
      if (m_cancel && m_cancel(m_cancelUser)) break;
      // Destroys the previous transport, and with it any file it still holds open, before the next
      // one starts.
      m_transport.reset();
      const int pick = PickMethod();
      if (pick == kPickWinInet)
        m_transport.reset(new (std::nothrow) CFileHttpSend);
      else if (pick == kPickCurl)
        m_transport.reset(new (std::nothrow) CFileCurlSend);
      if (!m_transport) continue;
      Hand(m_transport.get(), false);
      if (m_transport->Upload(path, size, uploadUrl, queryUrl) == 0) {
        m_succeeded = true;
        result = 0;
      }
      // Successful tries count as well, so an upload that works at once reports 1.
      ++m_tries;
      if (!m_succeeded) {
        Record(*m_transport);
        const int code = m_transport->ErrorCode();
        // Only connection and request failures are worth another transport. A refusal by the
        // server or a local file error ends the loop even when a try is left.
        if (code != FILECOURIER_ERROR_CONNECT && code != FILECOURIER_ERROR_REQUEST) break;
      }
    }
    return result;
  }

  // Unlike Upload, it goes on after any kind of failure while tries remain. The last parameter is
  // ignored.
  int Download(const char* path, int64_t size, int64_t offset, const char* url, const char*) override {
    m_path = path ? path : "";
    m_size = size;
    m_offset = offset;
    m_succeeded = false;
    int result = -1;
    while (m_tries < m_maxTries && !m_succeeded) {
      if (m_cancel && m_cancel(m_cancelUser)) return result;
      m_transport.reset();
      const int pick = PickMethod();
      if (pick == kPickWinInet)
        m_transport.reset(new (std::nothrow) CFileHttpRecv);
      else if (pick == kPickCurl)
        m_transport.reset(new (std::nothrow) CFileCurlRecv);
      if (!m_transport) continue;
      Hand(m_transport.get(), true);
      // Passes m_offset, not the offset argument, because TrackOffset moves it during a try: if
      // the first try reported 300000 before failing, the second asks from 300000.
      if (m_transport->Download(path, size, m_offset, url) == 0) {
        m_succeeded = true;
        result = 0;
      }
      ++m_tries;
      if (!m_succeeded) Record(*m_transport);
    }
    return result;
  }

  // Describes the state left by the tries so far. The speed appears only after a success, and the
  // error lists only on request. The caller owns the returned text.
  char* GetStatusInfoAsJson(bool withErrors) override {
    Json::Value status(Json::objectValue);
    status["http_file_succeed"] = m_succeeded;
    status["http_file_path"] = m_path;
    status["http_file_size"] = static_cast<int32_t>(m_size);
    if (m_succeeded) status["http_file_speed"] = static_cast<double>(GetSpeed());
    status["http_file_retries"] = m_tries;
    status["http_file_method"] = Joined(m_methodNames);
    if (withErrors) {
      std::vector<std::string> codes;
      for (int code : m_errorCodes) codes.push_back(std::to_string(code));
      status["http_file_err_code"] = Joined(codes);
      status["http_file_err_msg"] = Joined(m_errorTexts);
    }
    Json::StreamWriterBuilder writer;
    // Empty indentation keeps the JSON on one line, and emitUTF8 leaves non-ASCII paths readable
    // instead of escaping them.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    writer["precision"] = 16;
    const std::string text = Json::writeString(writer, status) + "\n";
    char* copy = nullptr;
    PALA_StrdupA2(&copy, text.c_str(), __FILE__, __LINE__, __func__, kModule);
    return copy;
  }

 private:
  // Puts a semicolon between parts but not at the ends: CURL and winInet give CURL;winInet, and an
  // empty list gives an empty text.
  static std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ";" : "") + parts[i];
    return text;
  }

  // Progress callback for the transport, with this object as its context. It rebuilds the position
  // from its halves: high 1 and low 5 give 4294967301.
  static int TrackOffset(uint32_t low, uint32_t high, void* self) {
    static_cast<CFilecourierImpl*>(self)->m_offset =
        static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    return 0;
  }

  // Chooses the transport for one try and notes its name straight away, so the list of methods
  // follows the order of the tries.
  int PickMethod() {
    int pick;
    if (m_method == HTTP_TRANS_RANDOM) {
      std::srand(static_cast<unsigned>(std::time(nullptr)));
      pick = std::rand() % 2;
    } else if (m_method == HTTP_TRANS_ALTERNATE) {
      // m_lastPick starts as neither transport, so alternating begins with libcurl and goes to
      // WinInet on the second try.
      pick = m_lastPick != kPickCurl ? kPickCurl : kPickWinInet;
    } else if (m_method == HTTP_TRANS_WININET) {
      pick = kPickWinInet;
    } else {
      // Any other value is taken as libcurl, so every try gets a transport.
      pick = kPickCurl;
    }
    m_lastPick = pick;
    m_methodNames.push_back(pick == kPickCurl ? "CURL" : "winInet");
    return pick;
  }

  // Must run before the transfer starts, because a new transport knows none of the caller's
  // settings.
  void Hand(CFileTransmit* transport, bool download) {
    transport->SetCancelCallback(m_cancel, m_cancelUser);
    transport->SetNotifyCallback(m_notify, m_notifyUser);
    // Added first, so m_offset is already up to date when the caller's own callback runs. Uploads
    // skip it, as they take their offset from the server.
    if (download) transport->AddProgressCallback(&CFilecourierImpl::TrackOffset, this);
    // When the caller set no callback, the transport drops this null pair.
    transport->AddProgressCallback(m_progress, m_progressContext);
    transport->SetProxy(m_proxyHost.c_str(), m_proxyPort, m_proxyUser.c_str(), m_proxyPassword.c_str());
    transport->SetPostString(m_postText.c_str(), m_postFlag);
    transport->SetRequestMethod(m_requestMethod);
  }

  // Adds to both lists at once, so the code and the text of a failure share the same index.
  void Record(const CFileTransmit& transport) {
    m_errorCodes.push_back(transport.ErrorCode());
    m_errorTexts.push_back(transport.ErrorText());
  }

  const HTTP_TRANS_METHOD m_method;
  const int m_maxTries;
  int m_tries = 0;
  // Any value other than the two picks would do as the start.
  int m_lastPick = -2;
  bool m_succeeded = false;
  std::unique_ptr<CFileTransmit> m_transport;
  std::string m_path;
  int64_t m_size = 0;
  // Where the next download try begins; set by Download and then moved by TrackOffset.
  int64_t m_offset = 0;
  std::string m_proxyHost;
  uint16_t m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
  std::string m_postText;
  int m_postFlag = 0;
  int m_requestMethod = 2;
  FilecourierCancelCallback m_cancel = nullptr;
  void* m_cancelUser = nullptr;
  FilecourierNotifyCallback m_notify = nullptr;
  void* m_notifyUser = nullptr;
  FilecourierProgressCallback m_progress = nullptr;
  void* m_progressContext = nullptr;
  std::vector<std::string> m_methodNames;
  std::vector<int> m_errorCodes;
  std::vector<std::string> m_errorTexts;
};

}  // namespace
}  // namespace filecourier

// Answers null when memory runs out, so the caller has to check. The object goes back through
// FreeInstance.
CFilecourier* CFilecourier::NewInstance(HTTP_TRANS_METHOD method) {
  return new (std::nothrow) filecourier::CFilecourierImpl(method);
}

// The virtual destructor lets this delete the implementation through its base; null is allowed.
void CFilecourier::FreeInstance(CFilecourier* instance) { delete instance; }
