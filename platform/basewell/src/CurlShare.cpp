// The process-wide libcurl share object: every easy handle handed to
// PALA_curl_set_sharedhandle shares the DNS cache and TLS sessions with the others.
#include <curl/curl.h>

#include <mutex>

#include "Output.h"

namespace {

class SharedHandle {
 public:
  SharedHandle() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedHandle*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedHandle*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return index < kLocks ? index : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
};

// Lives as long as the process: easy handles may still point at it while static objects
// are destroyed.
SharedHandle& Shared() {
  static auto* shared = new SharedHandle();
  return *shared;
}

}  // namespace

extern "C" {

INT PALA_curl_set_sharedhandle(void* curl) {
  return basewell::detail::Guard<INT>(CURLE_FAILED_INIT, [&] {
    if (!curl || !Shared().get()) return static_cast<INT>(CURLE_BAD_FUNCTION_ARGUMENT);
    return static_cast<INT>(curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_SHARE, Shared().get()));
  });
}

}  // extern "C"
