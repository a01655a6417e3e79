#include "filetrans/FTFileHasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace wirelane {
namespace {

constexpr size_t kPieceSize = 256 * 1024;

}  // namespace

CFTFileHasher::~CFTFileHasher() { Stop(); }

bool CFTFileHasher::Start(const std::string& path) {
  Stop();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_available = info.st_size;
    m_final = -1;
    m_stopping = false;
    m_done = false;
    m_digest.clear();
  }
  try {
    m_thread = std::thread([this, fd] { Run(fd); });
  } catch (...) {
    close(fd);
    return false;
  }
  return true;
}

void CFTFileHasher::Grew(int64_t count) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_available += count;
  }
  m_changed.notify_all();
}

std::string CFTFileHasher::Finish(int64_t size) {
  if (!m_thread.joinable()) return {};
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_final = size;
  }
  m_changed.notify_all();
  m_thread.join();
  std::lock_guard<std::mutex> hold(m_lock);
  return m_done ? m_digest : std::string();
}

void CFTFileHasher::Stop() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void CFTFileHasher::Run(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> piece(kPieceSize);
  int64_t hashed = 0;
  while (ok) {
    int64_t until = 0;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_changed.wait(hold, [&] { return m_stopping || m_final >= 0 || m_available > hashed; });
      if (m_stopping) break;
      // Once the final size is known it is all there is to read.
      until = m_final >= 0 ? m_final : m_available;
    }
    while (ok && hashed < until) {
      const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), until - hashed));
      const ssize_t got = pread(fd, piece.data(), want, static_cast<off_t>(hashed));
      if (got <= 0) {
        ok = false;
        break;
      }
      ok = EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(got)) == 1;
      hashed += got;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (ok && m_final >= 0 && hashed >= m_final) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (EVP_DigestFinal_ex(context.get(), digest, &length) == 1) {
        char hex[3];
        for (unsigned int i = 0; i < length; ++i) {
          std::snprintf(hex, sizeof hex, "%02x", digest[i]);
          m_digest += hex;
        }
        m_done = true;
      }
      break;
    }
  }
  close(fd);
}

}  // namespace wirelane
