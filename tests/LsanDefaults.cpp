// What every test program built with -DQV_SANITIZE=ON tells LeakSanitizer. Only what lies
// inside Debian's own libraries is suppressed; nothing of our code is.
//
//   (LSAN_OPTIONS=suppressions=... still adds to these when given)

#include <dlfcn.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" const char* __lsan_default_suppressions() {
  return
      // glibc keeps the loader's last error of each thread in a 24-byte record that a failed
      // dlopen allocates (inside dlerror.c) and that the thread's own end frees. A thread
      // still ending while the leak check runs at the program's exit has left the sanitizer's
      // thread list but not yet freed it, so on a loaded machine the record shows as a leak.
      "leak:dlerror\n";
}

// A library the tests unload (the engine, a side library and the copies they load of the
// platform library) makes its singletons once per load and never destroys them, by design:
// nothing may run at its unload that a thread still inside it needs. Once unloaded, only its
// unmapped writable segments pointed to them, so the leak check at exit would report each
// load's singletons. The test programs' dlclose keeps a copy of the writable segments of
// every library an unload unmapped, for the process's life, so that what they pointed to
// stays reachable.
namespace {

struct Segment {
  std::string library;
  uintptr_t start = 0;
  size_t size = 0;
  std::unique_ptr<char[]> copy;
};

__attribute__((no_sanitize("address"))) void CopyUnchecked(uintptr_t from, size_t size, char* to) {
  const volatile char* source = reinterpret_cast<const volatile char*>(from);
  for (size_t i = 0; i < size; ++i) to[i] = source[i];
}

// The writable segments of the loaded libraries of this build (not the program itself, nor
// the system's libraries, which stay loaded).
std::vector<Segment> WritableSegments() {
  std::vector<Segment> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* into = static_cast<std::vector<Segment>*>(data);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.empty() || name.rfind("/usr/", 0) == 0 || name.rfind("/lib", 0) == 0) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type == PT_LOAD && (header.p_flags & PF_W))
            into->push_back({name, info->dlpi_addr + header.p_vaddr, header.p_memsz, nullptr});
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

extern "C" int dlclose(void* handle) {
  static std::mutex lock;  // Never destroyed: an unload may come during the exit.
  static auto* kept = new std::vector<Segment>;
  static auto* next = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
  std::lock_guard<std::mutex> hold(lock);
  std::vector<Segment> before = WritableSegments();
  for (Segment& segment : before) {
    segment.copy = std::make_unique<char[]>(segment.size);
    CopyUnchecked(segment.start, segment.size, segment.copy.get());
  }
  const int result = next(handle);
  const std::vector<Segment> after = WritableSegments();
  for (Segment& segment : before) {
    bool still = false;
    for (const Segment& now : after) still = still || (now.start == segment.start && now.library == segment.library);
    if (still) continue;
    __lsan_register_root_region(segment.copy.get(), segment.size);
    kept->push_back(std::move(segment));
  }
  return result;
}
