#include "core/dispatch/MessageKinds.h"

#include <array>

#include "core/util/WirelaneLog.h"

namespace wirelane {
namespace {

constexpr int32_t kFirstKind = NWM_INVALID;
constexpr int32_t kKindCount = NWOE_MSG_TYPE_MAX - kFirstKind + 1;

// Indexed by kind + 1; null where a value has no name.
constexpr std::array<const char*, kKindCount> MakeNames() {
  std::array<const char*, kKindCount> names{};
#define NWO_MESSAGE_KIND(name, value) names[(value) - kFirstKind] = #name;
#include "core/dispatch/MessageKinds.def"
#undef NWO_MESSAGE_KIND
  return names;
}

constexpr std::array<const char*, kKindCount> kNames = MakeNames();

}  // namespace
}  // namespace wirelane

extern "C" WIRELANE_API const char* NWO_GetMessageName(int32_t kind) {
  // Compared unsigned, so every value below the first kind falls outside too.
  const uint32_t index = static_cast<uint32_t>(kind) - static_cast<uint32_t>(wirelane::kFirstKind);
  if (index < wirelane::kNames.size() && wirelane::kNames[index]) return wirelane::kNames[index];
  WL_LOG("client_debug", "Unknown message type : %d", kind);
  return "Unknown message";
}
