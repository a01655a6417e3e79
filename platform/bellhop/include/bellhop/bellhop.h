// The start-function notification: a library asks the main client to run one of its functions
// on the client's own thread. The library names the function by its module's path and its
// offset from the module's base, and passes one argument. The main client registers a handler
// that receives each request; tests play the main client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "win32/wintypes.h"

// The block a library passes with its request.
struct KT_StartFunctionBlock {
  WCHAR modulePath[1024];  // full path of the module that holds the function
  uint32_t offset;         // function address minus the module's base address
  void* argument;          // the function's second argument
};

// The block of a cloud-message token request (code 1008): the short block, then the kind of
// conversation and its id.
struct KT_CloudTokenBlock {
  KT_StartFunctionBlock block;
  int32_t chatKind;  // 0 one-to-one chat, 1 chat room, 2 group session
  WCHAR conversationId[512];
};

constexpr int KT_NOTIFY_TOKEN = 1004;
constexpr int KT_NOTIFY_CLOUD_TOKEN = 1008;

extern "C" {
// Hands (code, text, a copy of *block) to the registered handler and returns its answer (0: the
// client took the request and will call the function; anything else: it never will);
// -1 when no handler is registered or the block is null. The handler runs on the caller's
// thread; the block may be gone once this returns, the copy stays valid. For code 1008 the
// block is a KT_CloudTokenBlock, copied whole: the handler's block is the first member of that
// copy (bellhop::CloudBlockOf reads the rest).
int KT_StartFunctionNotify(int code, const WCHAR* text, void* block);
}

namespace bellhop {

using Handler = std::function<int(int code, const std::u16string& text, const KT_StartFunctionBlock& block)>;

// Registers the main client's handler (an empty handler unregisters).
void SetHandler(Handler handler);

// The start function's shape: (record the client passes, the block's argument) -> 0.
using StartFunction = int (*)(void* record, void* argument);

// The whole block of a code-1008 request, from the block its handler received.
inline const KT_CloudTokenBlock& CloudBlockOf(const KT_StartFunctionBlock& block) {
  return *reinterpret_cast<const KT_CloudTokenBlock*>(&block);
}

// What the main client does with a request: finds the module by path among those loaded in the
// process, adds the offset to its base and calls the function with (record, block.argument).
// Answers the function's result, or -1 when the module is not loaded.
int CallStartFunction(const KT_StartFunctionBlock& block, void* record);

// What a library does to fill the block: the path of the module holding `address` and the
// offset of `address` from that module's base. False when the address is in no module.
bool DescribeFunction(const void* address, KT_StartFunctionBlock* block);

}  // namespace bellhop
