// What every test program built with -DQV_SANITIZE=ON tells LeakSanitizer. Only what lies
// inside Debian's own libraries is suppressed; nothing of our code is.
//
//   (LSAN_OPTIONS=suppressions=... still adds to these when given)

extern "C" const char* __lsan_default_suppressions() {
  return
      // glibc keeps the loader's last error of each thread in a 24-byte record that a failed
      // dlopen allocates (inside dlerror.c) and that the thread's own end frees. A thread
      // still ending while the leak check runs at the program's exit has left the sanitizer's
      // thread list but not yet freed it, so on a loaded machine the record shows as a leak.
      "leak:dlerror\n";
}
