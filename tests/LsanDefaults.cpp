// What every test program built with -DQV_SANITIZE=ON tells LeakSanitizer. Only what lies
// inside Debian's own libraries is suppressed; nothing of our code is.
//
//   (LSAN_OPTIONS=suppressions=... still adds to these when given)

#include <dlfcn.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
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
// load's singletons. A library's own finalisation calls __cxa_finalize with its handle just
// before the loader unmaps it, and only then (a dlclose that leaves it loaded, such as the
// FreeLibrary after each LoadLibrary of a library that stays, calls nothing): the test
// programs' own __cxa_finalize keeps a copy of that library's writable segments, for the
// process's life, so that what they pointed to stays reachable.
namespace {

__attribute__((no_sanitize("address"))) void CopyUnchecked(uintptr_t from, size_t size, char* to) {
  // Word by word where it can: the copy of an engine's segments is some megabytes.
  size_t i = 0;
  if (from % sizeof(uint64_t) == 0) {
    const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(from);
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
      const uint64_t word = words[i / sizeof(uint64_t)];
      __builtin_memcpy(to + i, &word, sizeof word);
    }
  }
  const volatile char* source = reinterpret_cast<const volatile char*>(from);
  for (; i < size; ++i) to[i] = source[i];
}

// Keeps the writable segments of the library of this build that holds `address` (not the
// program itself, nor the system's libraries, which stay loaded).
void KeepWritableSegmentsOf(const void* address) {
  struct Search {
    uintptr_t address;
  } search{reinterpret_cast<uintptr_t>(address)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const uintptr_t address = static_cast<Search*>(data)->address;
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.empty() || name.rfind("/usr/", 0) == 0 || name.rfind("/lib", 0) == 0) return 0;
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + header.p_vaddr;
          holds = holds || (header.p_type == PT_LOAD && address >= start && address < start + header.p_memsz);
        }
        if (!holds) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD || (header.p_flags & PF_W) == 0) continue;
          // Never freed, and held from a global: the process's life.
          static auto* kept = new std::vector<char*>;
          char* copy = new char[header.p_memsz];
          kept->push_back(copy);
          CopyUnchecked(info->dlpi_addr + header.p_vaddr, header.p_memsz, copy);
          __lsan_register_root_region(copy, header.p_memsz);
        }
        return 1;
      },
      &search);
}

}  // namespace

extern "C" void __cxa_finalize(void* dso) {
  static auto* next = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "__cxa_finalize"));
  // The program's own finalisation at exit passes its handle too; the check leaves it out.
  if (dso) KeepWritableSegmentsOf(dso);
  next(dso);
}
