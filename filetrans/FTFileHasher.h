// The MD5 of a file that a download is still appending to, computed on a thread of its own
// that follows the file as it grows, so that the digest is ready soon after the last byte
// instead of costing a second pass over the whole file at the end.
//
//   CFTFileHasher hasher;
//   hasher.Start(path);            // the bytes the file already holds are hashed too
//   hasher.Grew(n);                // after each append of n bytes
//   std::string md5 = hasher.Finish(finalSize);
//
// A hasher that goes without Finish (the download stopped) keeps its state for the file as
// it was left, and a later hasher of the same unchanged file in this process starts from it.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace wirelane {

class CFTFileHasher {
 public:
  CFTFileHasher() = default;
  ~CFTFileHasher();
  CFTFileHasher(const CFTFileHasher&) = delete;
  CFTFileHasher& operator=(const CFTFileHasher&) = delete;

  // Starts following the file; false when it cannot be read.
  bool Start(const std::string& path);
  // The file grew by `count` bytes at its end.
  void Grew(int64_t count);
  // Waits until the first `size` bytes are hashed; their lower-case MD5 text, empty when
  // the file could not be read that far.
  std::string Finish(int64_t size);
  // As Finish, but a set `stop` abandons the hashing (within a piece) and gives empty text.
  std::string Finish(int64_t size, const std::atomic<bool>& stop);

 private:
  void Run(const std::string& path, int fd, int64_t hashed, EVP_MD_CTX* state);
  void Stop();

  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_changed;
  int64_t m_available = 0;  // bytes the file is known to hold
  int64_t m_wakeAt = -1;    // while the thread waits: the size that wakes it
  int64_t m_final = -1;     // the size to hash up to, once known
  bool m_stopping = false;
  bool m_done = false;
  bool m_ended = false;  // the thread has left its loop
  std::string m_digest;
};

}  // namespace wirelane
