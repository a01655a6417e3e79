// The installer's archive reader over an archive the input is: every entry's sanitised name
// stays inside the target folder, and extracting every entry there writes nothing outside
// it (the folder sits inside a fence folder that must stay otherwise empty).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFolder.h"
#include "installer/ArchiveReader.h"
#include "win32/textconv.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;

const fs::path& Fence() { return FuzzFence("archive-fuzz"); }

bool Escapes(const std::u16string& name) {
  if (name.empty()) return false;
  if (name[0] == u'/' || name[0] == u'\\') return true;
  if (name.size() >= 2 && name[1] == u':') return true;
  // A ".." step anywhere.
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == u'/' || name[i] == u'\\') {
      if (name.compare(start, i - start, u"..") == 0) return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& fence = Fence();
  const fs::path target = fence / "target";
  ArchiveHandle* archive = ArchiveOpen(data, static_cast<uint32_t>(size), nullptr);
  if (!archive) return 0;
  const std::u16string base = qv::Utf8ToUtf16(target.string() + "/");
  FUZZ_CHECK(ArchiveSetBaseFolder(archive, reinterpret_cast<const WCHAR*>(base.c_str())) == ZR_OK);
  ArchiveEntry count;
  FUZZ_CHECK(ArchiveGetEntry(archive, -1, &count) == ZR_OK);
  const int32_t entries = count.index < 64 ? count.index : 64;
  for (int32_t i = 0; i < entries; ++i) {
    ArchiveEntry entry;
    if (ArchiveGetEntry(archive, i, &entry) != ZR_OK) continue;
    const std::u16string name(reinterpret_cast<const char16_t*>(entry.name));
    FUZZ_CHECK(name.size() < 260);
    FUZZ_CHECK(!Escapes(name));
    // Entries that claim more than a few MiB are listed, not written.
    if (entry.uncompressedSize < 0 || entry.uncompressedSize > (4 << 20)) continue;
    ArchiveExtractEntry(archive, i, entry.name);
  }
  FUZZ_CHECK(ArchiveClose(archive) == ZR_OK);

  // Nothing but the target folder may exist in the fence.
  for (const auto& item : fs::directory_iterator(fence)) FUZZ_CHECK(item.path().filename() == "target");
  std::error_code ignored;
  for (const auto& item : fs::directory_iterator(target)) fs::remove_all(item.path(), ignored);
  return 0;
}
