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
      // which the sanitizer does not see: two connections of one transport resume the session
      // that libcurl's shared cache holds, and when a new ticket replaces it there, the last
      // reference's free of the session's certificate stack looks unordered with the other
      // connection's copy of it, made while it still held its reference.
      "race:OPENSSL_sk_free\n";
}

extern "C" const char* __tsan_default_options() { return "second_deadlock_stack=1"; }
