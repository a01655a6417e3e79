// The updater's readers of its files: the update descriptor the server answers (JSON with
// comments) and its settings file beside the program (zedizurid.ini). The first byte picks
// the reader; the rest is the file. A descriptor's decision follows what it read, and no
// format is longer than its field; every setting fits the buffer it is read into.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFolder.h"
#include "updater/core/Folders.h"
#include "updater/core/Settings.h"
#include "updater/core/UpdateDescriptor.h"
#include "win32/textconv.h"

using namespace rnv;

namespace {

namespace fs = std::filesystem;

// <temp>/qv-updater-fuzz-XXXXXX, the updater's own folder here.
const fs::path& Own() {
  static const fs::path own = [] {
    const fs::path& made = FuzzFolder("updater-fuzz");
    SetOwnFolder(made.string());
    return made;
  }();
  return own;
}

void Descriptor(const uint8_t* data, size_t size) {
  const std::string path = (Own() / "answer.json").string();
  FuzzWriteFile(path, data, size);
  UpdateDescriptor descriptor;
  const int result = descriptor.Parse(path);
  FUZZ_CHECK(result == 0 || result == -1);
  const int decision = descriptor.GetUpdateDecision();
  if (!descriptor.needsUpdate) FUZZ_CHECK(decision == UpdateDescriptor::kLatest);
  if (result == -1) FUZZ_CHECK(descriptor.description.empty());
  for (const DescriptionEntry& entry : descriptor.description) FUZZ_CHECK(qv::Utf8ToUtf16(entry.format).size() <= 63);
}

void Settings(const uint8_t* data, size_t size) {
  Own();
  FuzzWriteFile(SettingsPath(), data, size);
  static const char* const kKeys[] = {"auto",      "url",  "version",           "uid",
                                      "cid",       "lang", "client_config_ver", "product_config_ver",
                                      "config_file"};
  for (const char* key : kKeys) FUZZ_CHECK(qv::Utf8ToUtf16(ReadSetting(key)).size() < 260);
  AutoUpdateOn();
  FUZZ_CHECK(qv::Utf8ToUtf16(ReadLogSettings().fileName).size() < 260);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Descriptor(data + 1, size - 1);
  } else {
    Settings(data + 1, size - 1);
  }
  return 0;
}
