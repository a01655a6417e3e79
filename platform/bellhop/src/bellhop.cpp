#include "bellhop/bellhop.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>

#include "win32/textconv.h"

namespace bellhop {
namespace {

std::mutex g_mutex;
Handler g_handler;

}  // namespace

void SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handler = std::move(handler);
}

bool DescribeFunction(const void* address, KT_StartFunctionBlock* block) {
  Dl_info info{};
  if (!block || !dladdr(address, &info) || !info.dli_fname || !info.dli_fbase) return false;
  const std::u16string path = qv::Utf8ToUtf16(info.dli_fname);
  const size_t n = std::min(path.size(), std::size(block->modulePath) - 1);
  std::fill(std::begin(block->modulePath), std::end(block->modulePath), u'\0');
  std::copy_n(path.data(), n, block->modulePath);
  block->offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) -
                                        reinterpret_cast<uintptr_t>(info.dli_fbase));
  return true;
}

int CallStartFunction(const KT_StartFunctionBlock& block, void* record) {
  const std::string path = qv::Utf16ToUtf8(qv::WideView(block.modulePath));
  // Only a module that is already loaded: the client never loads a library for this.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!module) return -1;
  link_map* map = nullptr;
  int result = -1;
  Dl_info info{};
  // The base is taken the same way DescribeFunction takes it: from an address inside the module.
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && dladdr(map->l_ld, &info) && info.dli_fbase) {
    const auto function =
        reinterpret_cast<StartFunction>(reinterpret_cast<uintptr_t>(info.dli_fbase) + block.offset);
    result = function(record, block.argument);
  }
  dlclose(module);
  return result;
}

}  // namespace bellhop

extern "C" int KT_StartFunctionNotify(int code, const WCHAR* text, void* block) {
  if (!block) return -1;
  KT_CloudTokenBlock copy{};
  if (code == KT_NOTIFY_CLOUD_TOKEN)
    copy = *static_cast<const KT_CloudTokenBlock*>(block);
  else
    copy.block = *static_cast<const KT_StartFunctionBlock*>(block);
  bellhop::Handler handler;
  {
    std::lock_guard<std::mutex> lock(bellhop::g_mutex);
    handler = bellhop::g_handler;
  }
  if (!handler) return -1;
  // A handler that fails took nothing: the caller keeps its argument.
  try {
    return handler(code, std::u16string(qv::WideView(text)), copy.block);
  } catch (...) {
    return -1;
  }
}
