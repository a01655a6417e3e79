// The library-wide error state: it exists before any store and outlives every store.
#include <atomic>
#include <string>

#include "ToggleboxData.h"

namespace togglebox {
namespace {

// The stage picks the message and the code fills it in. They are set by separate calls, so a code
// stays in place when only the stage moves on.
std::atomic<int> g_stage{0};
std::atomic<int> g_code{0};

}  // namespace

void SetErrorStage(int stage) { g_stage = stage; }
void SetErrorCode(int code) { g_code = code; }
int ErrorStage() { return g_stage; }
int ErrorCode() { return g_code; }

// In kStageStartup, code 1 reads "Initialize feature flag: timeout", code 2 ends in "account is
// empty", and other codes leave the bare prefix.
std::string ErrorMessage() {
  const int code = g_code;
  switch (g_stage) {
    case kStageStartup:
      return std::string("Initialize feature flag: ") + (code == 1 ? "timeout" : code == 2 ? "account is empty" : "");
    case kStageFlagRequest:
      // Codes of the request stages are shown as plain numbers, without a text of their own.
      return "Request feature flag by curl: " + std::to_string(code);
    case kStageFlagAnswer:
      return "Error from normal api: ";
    case kStageDetentionRequest:
      return "Request detention by curl: " + std::to_string(code);
    case kStageDetentionAnswer: {
      std::string message = "Error from detention api: ";
      // These are the codes that ProcResponse passes on from the service's answer; one without a
      // text here, 0 included, gives only the prefix.
      switch (code) {
        case -3: return message + "data integrity has problem, other fields are meaningless";
        case -2: return message + "authentication failure, other fields are meaningless";
        case -1: return message + "parameter is wrong, other fields are meaningless";
        case 1: return message + "ServiceNotFound. 1 field is ok, other fields are meaningless";
        case 2: return message + "timeout. 1 field is ok, other fields are meaningless";
        default: return message;
      }
    }
    case kStageStore:
      return std::string("Feature flag data error: ") +
             (code == 1 ? "feature flag is not initiated, please call Startup first" : "");
    default:
      return "Unknown error";
  }
}

}  // namespace togglebox
