#include "filetrans/FTFileHasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/util/ThreadName.h"
#include "core/util/WirelaneLog.h"
#include "core/util/TurnWait.h"

namespace wirelane {
namespace {

constexpr size_t kPieceSize = 256 * 1024;
constexpr size_t kKeptStates = 8;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The digest state of files whose download stopped, so that a resumed download of the same
// partial file in this process goes on from it instead of reading the file again. A state
// is only taken for the file as it was left: the same file (device and inode), size, times
// and last bytes hashed. The times are coarse, so those bytes catch a quick rewrite.
struct KeptState {
  std::string path;
  int64_t hashed;  // the bytes the state covers, at most the size
  int64_t size;
  dev_t device;
  ino_t inode;
  struct timespec modified;
  struct timespec changed;
  std::string tail;
  DigestContext context;
};

std::mutex g_keptLock;
std::vector<KeptState> g_kept;

constexpr int64_t kTailBytes = 64 * 1024;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The last bytes of the file's first `size` bytes; empty when they cannot be read.
std::string Tail(int fd, int64_t size) {
  const int64_t from = size > kTailBytes ? size - kTailBytes : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  if (!tail.empty() && pread(fd, tail.data(), tail.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(tail.size()))
    return {};
  return tail;
}

void Keep(const std::string& path, int fd, int64_t hashed, EVP_MD_CTX* context) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size < hashed) return;
  DigestContext copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1) return;
  KeptState kept{path,         hashed,       info.st_size,      info.st_dev, info.st_ino,
                 info.st_mtim, info.st_ctim, Tail(fd, hashed), std::move(copy)};
  std::lock_guard<std::mutex> hold(g_keptLock);
  std::erase_if(g_kept, [&](const KeptState& old) { return old.path == path; });
  if (g_kept.size() >= kKeptStates) g_kept.erase(g_kept.begin());
  g_kept.push_back(std::move(kept));
}

// The kept state of the file as it now is, taken out of the list, and the bytes it covers;
// null when there is none.
DigestContext Take(const std::string& path, int fd, const struct stat& info, int64_t* hashed) {
  std::lock_guard<std::mutex> hold(g_keptLock);
  DigestContext found(nullptr, &EVP_MD_CTX_free);
  for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
    if (it->path != path) continue;
    if (it->size == info.st_size && it->device == info.st_dev && it->inode == info.st_ino &&
        SameTime(it->modified, info.st_mtim) && SameTime(it->changed, info.st_ctim) &&
        it->tail == Tail(fd, it->hashed)) {
      found = std::move(it->context);
      *hashed = it->hashed;
    }
    g_kept.erase(it);
    break;
  }
  return found;
}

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
  int64_t hashed = 0;
  DigestContext context = Take(path, fd, info, &hashed);
  if (context) WL_LOG("client_debug", "FT hash goes on from the %lld bytes hashed before", static_cast<long long>(hashed));
  if (!context) {
    context.reset(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
      close(fd);
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_available = info.st_size;
    m_wakeAt = -1;
    m_final = -1;
    m_stopping = false;
    m_done = false;
    m_ended = false;
    m_digest.clear();
  }
  try {
    m_thread = std::thread([this, path, fd, hashed, state = context.release()] { Run(path, fd, hashed, state); });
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
    // The hasher is woken once a piece's worth has come, not for every append.
    if (m_wakeAt < 0 || m_available < m_wakeAt) return;
    m_wakeAt = -1;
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
  NetJoinEngineThread(m_thread);
  std::lock_guard<std::mutex> hold(m_lock);
  return m_done ? m_digest : std::string();
}

std::string CFTFileHasher::Finish(int64_t size, const std::atomic<bool>& stop) {
  if (!m_thread.joinable()) return {};
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_final = size;
    m_changed.notify_all();
    // The stop belongs to another object: it is looked at now and then, not waited on.
    NetWaitForEngineThreads(
        hold, m_changed, std::nullopt, [&] { return m_ended || stop.load(); },
        [this] { return std::vector<std::thread::id>{m_thread.get_id()}; });
    if (!m_ended) m_stopping = true;
  }
  m_changed.notify_all();
  NetJoinEngineThread(m_thread);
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
  NetJoinEngineThread(m_thread);
}

void CFTFileHasher::Run(const std::string& path, int fd, int64_t hashed, EVP_MD_CTX* state) {
  NWO_NameThisThread("qv-hasher");
  DigestContext context(state, &EVP_MD_CTX_free);
  std::vector<unsigned char> piece(kPieceSize);
  bool ok = true;
  while (ok) {
    int64_t until = 0;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      if (!m_stopping && m_final < 0 && m_available - hashed < static_cast<int64_t>(kPieceSize)) {
        m_wakeAt = hashed + static_cast<int64_t>(kPieceSize);
        m_changed.wait(hold, [&] { return m_stopping || m_final >= 0 || m_available >= m_wakeAt; });
        m_wakeAt = -1;
      }
      stopping = m_stopping;
      // Once the final size is known it is all there is to read.
      until = m_final >= 0 ? m_final : m_available;
    }
    if (stopping) {
      // A download that stopped leaves what it hashed so far for its resumption, which
      // hashes the rest of the held part beside its own download.
      if (hashed > 0) Keep(path, fd, hashed, context.get());
      break;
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
      // The hasher can be tens of megabytes behind a fast download. A stop (a paused or
      // cancelled download) is answered between pieces, not after the backlog: what this
      // hasher leaves unread, the resumption reads beside its own download.
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping) break;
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
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
  }
  m_changed.notify_all();
}

}  // namespace wirelane
