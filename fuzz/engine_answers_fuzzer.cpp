// The engine's readers of server answers over any text: the file server's JSON replies (the
// curl and WinInet transports' readings), the HTTP-DNS answer reader, the feature-switch
// answer, the location (main-control) answer and the OAuth token answers (internal token and
// refresh). The first byte picks the reader, so that
// each keeps its own corpus entries apart; the rest is the answer, NUL-terminated as the
// transports hand it over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/net/KeldaHttpPro.h"
#include "core/maincontrol/ControlContentParser.h"
#include "core/switch/SwitchData.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/SimpleJSON.h"
#include "fuzz/FuzzCheck.h"
#include "records/NWOS.h"

using namespace wirelane;

namespace {

// A token answer's company list is as long as it says; the callback hands the records on, so
// a copy holds and frees what the reading made.
template <class Answer>
void TokenAnswer(Answer* answer, Answer* (*dup)(const Answer*), void (*release)(Answer*)) {
  if (answer) {
    const NWOS_SubAccountsModel& accounts = answer->getSubAccountsResponse;
    FUZZ_CHECK(accounts.nSubAccountsNum == 0 || accounts.pSubAccounts != nullptr);
    release(dup(answer));
  }
  release(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      int64_t offset = -2;
      if (FT_ParseCurlReply(text.c_str(), &offset) == 0) FUZZ_CHECK(offset != -2);
      break;
    }
    case 1: {
      CSimpleJSON json(text.c_str());
      for (const char* name : {"code", "error_code", "result", "offset", "retCode", "data", "ips", "ttl"}) {
        json.GetItem(name);
        json.GetItem(name, CSimpleJSON::kTypeString);
        json.GetItem(name, CSimpleJSON::kTypeNumber);
        json.GetString(name);
        json.GetInt(name);
        json.GetInt64(name);
      }
      break;
    }
    case 2: {
      NWOS_SwitchData* switches = ParseSwitchData(text.c_str());
      NWOS_SwitchData_Free(switches);
      break;
    }
    case 3: {
      CControlContentParser parser;
      parser.ParseReply(text.c_str());
      break;
    }
    case 4:
      TokenAnswer(CKeldaHttpPro::ParseVerifyAccountResponse(text.c_str()), &NWOS_VerifyAccountResponse_Dup,
                  &NWOS_VerifyAccountResponse_Free);
      break;
    case 5:
      TokenAnswer(CKeldaHttpPro::ParseGrantOauthTokenResponse(text.c_str()), &NWOS_GrantOauthTokenResponse_Dup,
                  &NWOS_GrantOauthTokenResponse_Free);
      break;
  }
  return 0;
}
