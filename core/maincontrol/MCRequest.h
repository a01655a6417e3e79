// One attempt of the location query: the form POST to one location-service URL over
// libcurl (CMCRequestCURL) or WinInet (CMCRequestWIN), and the reading of its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http/CurlRequest.h"
#include "core/maincontrol/ControlContentParser.h"

struct NWOS_LoginAccount;

namespace wirelane {

class CMainControlRequest;
class CWininetHTTPClient;
struct MCLocation;

// The address an attempt connects to: the location's host, or in the address stage the
// address the address library remembers for a host name (usedIP then set).
std::string MC_TargetAddress(const MCLocation& location, bool useIP, bool* usedIP);

class CMCRequestCURL : public CControlContentParser {
 public:
  explicit CMCRequestCURL(CMainControlRequest* request) : m_request(request) {}

  int32_t OpenRequest(const NWOS_LoginAccount* account, const MCLocation& location, bool useIP);
  void AddParm(const char* name, const char* value);
  int32_t RequestEntry(const MCLocation& location, bool useIP);
  int32_t Request(const char* address, uint16_t port, int32_t scheme, const char* path);
  int32_t ParseResult(const char* data, int32_t length);

 private:
  CMainControlRequest* m_request;
  std::vector<CURLParam> m_params;
  CKTStringA m_urlText;
};

class CMCRequestWIN : public CControlContentParser {
 public:
  // An address this long cannot be a host name; the attempt refuses it.
  static constexpr size_t kMaxAddress = 254;

  explicit CMCRequestWIN(CMainControlRequest* request);
  ~CMCRequestWIN() override;

  int32_t OpenRequest(const NWOS_LoginAccount* account, const MCLocation& location, bool useIP);
  int32_t ControlDispose(const MCLocation& location, bool useIP);
  bool Connect(const char* host, uint16_t port, int32_t serviceType);
  int32_t ParseResult();

 private:
  int32_t Exchange(const MCLocation& location, const std::string& address);

  std::unique_ptr<CWininetHTTPClient> m_client;
  CMainControlRequest* m_request;
  std::string m_server;
  std::string m_postArgs;
};

// After a 407: true when the request is to be sent again. The first time the system's
// credential dialog is asked, later times the credentials of the Option library are set.
bool setProxyInfo(CWininetHTTPClient* client, bool fromConfiguration);

}  // namespace wirelane
