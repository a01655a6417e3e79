// The answer of the location (main-control) service: an XML document whose root is
// "location" or "result". The parser turns it into an NWOS_MainControlResult and a status
// that tells the location walk whether to go on.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/xml/XMLParse.h"

struct NWOS_MainControlResult;

namespace wirelane {

// Statuses of one attempt, of the whole query and of NWOA_RetrieveMaincontrol's callback.
enum MainControlStatus : int32_t {
  MC_OK = 0,
  MC_NO_ANSWER = 53,      // initial; connection failure or time-out; no element parsed
  MC_FAILED = 54,         // no user, HTTP status not 200, empty reply, other failures
  MC_BAD_ANSWER = 55,     // wrong root or no code
  MC_UNUSED = 56,
  MC_REFUSED_2 = 57,
  MC_REFUSED_5 = 58,
  MC_REFUSED_4 = 59,
  MC_REFUSED_6 = 61,
  MC_REFUSED_7 = 62,
  MC_REFUSED_8 = 63,
  MC_REFUSED_3 = 64,
  MC_UNKNOWN_CODE = 2147483647,
};

// The status of a service code.
int32_t MC_StatusOfCode(int32_t code);

// eimtest.ini [MEDIA] subaccount_info_disabled as the test switches loaded it; set until
// they are first loaded, so that no "MC: Host" line is written before.
extern std::atomic<int32_t> g_subaccountInfoDisabled;

class CControlContentParser : public CXMLParserInterface {
 public:
  CControlContentParser() = default;
  ~CControlContentParser() override;
  CControlContentParser(const CControlContentParser&) = delete;
  CControlContentParser& operator=(const CControlContentParser&) = delete;

  void OnElement(XmlNode* node) override;
  void xmlParseData(XmlNode* node);

  // Feeds a whole reply as the final piece and answers the status.
  int32_t ParseReply(const char* text);

  int32_t status() const { return m_status; }
  NWOS_MainControlResult* result() const { return m_result; }

 protected:
  int32_t m_status = MC_NO_ANSWER;
  NWOS_MainControlResult* m_result = nullptr;
};

}  // namespace wirelane
