#include "Phonetic.h"

#include <memory>

#include "PinyinIndex.h"
#include "basewell/basewell.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace phonetic {
namespace {

constexpr const char* kDataFile = "multipy_unicode.dat";

std::unique_ptr<PinyinIndex> g_index;

std::string DataFilePath() {
  WCHAR folder[MAX_PATH] = {};
  // A folder that does not fit has no data file we could name.
  if (PALA_GetAppDir(folder, MAX_PATH) != 0 || folder[0] == 0) return {};
  return qv::JoinPath(qv::Utf16ToUtf8(qv::WideView(folder)), kDataFile);
}

}  // namespace
}  // namespace phonetic

using phonetic::g_index;

extern "C" PHONETIC_API void WINAPI PD_Init() {
  try {
    if (g_index) return;
    auto index = std::make_unique<phonetic::PinyinIndex>();
    const std::string path = phonetic::DataFilePath();
    if (!path.empty()) index->Polyphones().Load(path);
    g_index = std::move(index);
  } catch (...) {
    // Out of memory: there is no index, and searches match nothing.
  }
}

extern "C" PHONETIC_API INT WINAPI PD_Search(LPCWSTR name, LPCWSTR query) {
  if (!g_index) return 0;
  try {
    // The answer SearchIndex gives for an index holding only this name, without
    // putting the name into the lists and taking it out again on every call.
    return g_index->WouldFind(name, query) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" PHONETIC_API void WINAPI PD_Release() { g_index.reset(); }
