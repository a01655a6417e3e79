#include <string>

#include "bellhop/bellhop.h"

namespace {

struct TokenRecord {
  int32_t unused;
  WCHAR token[64];
};

// Not exported: the client reaches it only through the module base and offset.
int TokenEntry(void* record, void* context) {
  auto* out = static_cast<std::u16string*>(context);
  *out = static_cast<TokenRecord*>(record)->token;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ProbeAskForToken(std::u16string* result) {
  KT_StartFunctionBlock block{};
  if (!bellhop::DescribeFunction(reinterpret_cast<const void*>(&TokenEntry), &block)) return -2;
  block.argument = result;
  return KT_StartFunctionNotify(1004, u"alice@corp", &block);
}
