// The part of a named mutex that other processes see: a lock file per name in the session
// folder (win32/session.h), with open-file-description locks that the kernel drops when the
// holding process ends, so an owner that dies leaves the mutex abandoned, never held.
//
//   auto file = SharedMutexFile::Open(u"name", /*create=*/true, &existed);
//   bool abandoned = false;
//   if (file->TryAcquire(&abandoned)) { ...; file->Release(false); }
#pragma once

#include <memory>
#include <string>

namespace qv::win32 {

class SharedMutexFile {
 public:
  // Opens the mutex of that name for this process. `existed`: another process has it open.
  // Without `create`, a mutex no process has open is not found (null). Null also when the
  // session folder cannot be used.
  static std::unique_ptr<SharedMutexFile> Open(const std::u16string& name, bool create, bool* existed);
  ~SharedMutexFile();
  SharedMutexFile(const SharedMutexFile&) = delete;
  SharedMutexFile& operator=(const SharedMutexFile&) = delete;

  // Takes the mutex for this process unless another process holds it. `abandoned`: the last
  // holder ended (or its owning thread did) without releasing it.
  bool TryAcquire(bool* abandoned);
  // Gives it back; `abandon` marks it for the next holder as abandoned.
  void Release(bool abandon);

 private:
  explicit SharedMutexFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qv::win32
