// The updater's unzip worker over a package the input is: its job unpacks every entry into a
// target folder inside a fence folder, answering "file exists" with the choice the input's
// last byte makes; nothing is ever written outside the target folder, and the job always
// ends with its report.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFolder.h"
#include "updater/core/Unzip.h"
#include "win32/kernel.h"
#include "win32/sync.h"
#include "win32/thread.h"

using namespace rnv;

namespace {

namespace fs = std::filesystem;

const fs::path& Fence() { return FuzzFence("unzip-fuzz"); }

struct Run {
  int32_t answer = 0;
  std::atomic<int> ends{0};
};

void OnUnzip(void* user, int, int code, void* record) {
  auto* run = static_cast<Run*>(user);
  if (code == kUnzipFileExists) {
    auto* question = static_cast<UnzipFileExists*>(record);
    // The file in question is one the job wrote inside the target.
    FUZZ_CHECK(question->outputPath.rfind((Fence() / "target").string(), 0) == 0);
    question->answer = run->answer;
  } else if (code == kUnzipEnded) {
    ++run->ends;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& fence = Fence();
  const fs::path package = fence / "package.zip";
  FuzzWriteFile(package, data, size);
  // Every answer but a new path (which is the caller's own choice of place).
  static const int32_t kAnswers[] = {kUnzipSkip, kUnzipReplaceAt, kUnzipSkipAll, kUnzipReplaceAll, kUnzipNumberAll};
  Run run;
  run.answer = kAnswers[(size ? data[size - 1] : 0) % 5];
  uint32_t job = 0;
  HANDLE thread = nullptr;
  ZipUnCompress(&OnUnzip, package.string(), (fence / "target").string(), &job, &thread, &run);
  if (thread && thread != INVALID_HANDLE_VALUE) {
    FUZZ_CHECK(WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  FUZZ_CHECK(run.ends == 1);

  // Nothing but the package and the target folder may exist in the fence, the target is still
  // a folder, and nothing in it is a link that could lead out of it.
  for (const auto& item : fs::directory_iterator(fence)) {
    const fs::path name = item.path().filename();
    FUZZ_CHECK(name == "target" || name == "package.zip");
  }
  FUZZ_CHECK(fs::is_directory(fence / "target") && !fs::is_symlink(fence / "target"));
  std::error_code ignored;
  for (const auto& item : fs::recursive_directory_iterator(fence / "target")) FUZZ_CHECK(!item.is_symlink());
  for (const auto& item : fs::directory_iterator(fence / "target")) fs::remove_all(item.path(), ignored);
  return 0;
}
