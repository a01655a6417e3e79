// What every program built with -DQV_TSAN=ON (test programs and the programs they start)
// tells ThreadSanitizer. The suppressions cover only what lies inside Debian's own
// libraries, where the sanitizer cannot see the synchronisation; nothing of our code is
// suppressed. (GCC 12's libtsan does not see pthread_mutex_clocklock, which libstdc++'s
// timed mutexes use for try_lock_until and try_lock_for: such a lock would be invisible to
// it, so the code has none.)
//
//   cmake -B build-tsan -DQV_TSAN=ON && scripts/isolated build-tsan/bin/<program>
//   (TSAN_OPTIONS=suppressions=... still adds to these when given)

extern "C" const char* __tsan_default_suppressions() {
  return
      // glibc sets its time zone up on the first local-time conversion under a lock of its
      // own (tzset_lock in libc.so.6), which the sanitizer does not see.
      "race:tzset_internal\n"
      // OpenSSL counts the references to a TLS session with atomics inside libcrypto.so.3,
      // which the sanitizer does not see. Two connections of one transport resume the session
      // that libcurl's shared cache holds, and each copies the session, its certificate chain
      // with it (OPENSSL_sk_dup), when its first new ticket arrives; when a new ticket then
      // replaces the session in the cache, the last reference's free of that chain
      // (OPENSSL_sk_free) looks unordered with the other connection's copy, made while it
      // still held its reference. libcrypto is not instrumented, so a report shows no frame
      // between the intercepted memcpy or free and our own code: the copy's frame is the
      // narrowest that names this case. It hides only a copy of an OpenSSL stack meeting a
      // change of it; a free in OPENSSL_sk_free that meets anything else (an insertion or
      // deletion that moves the entries, on another thread) is still reported.
      "race:OPENSSL_sk_dup\n";
}

extern "C" const char* __tsan_default_options() { return "second_deadlock_stack=1"; }
