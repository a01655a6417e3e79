// The process's file size limit for the object's life: writes beyond `bytes` fail with EFBIG
// (the signal is ignored meanwhile), as they would on a file system that is full for this
// file. For tests of what a transfer does when its file takes no more bytes.
//
//   { const testkit::FileSizeLimit limit(10000); RunDownload(); }  // the limit ends here
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testkit {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*handler_)(int) = SIG_DFL;
};

}  // namespace testkit
