/*
 * Wraps threads, TCP sockets and file reading for the rest of the updater. A thread wrapper and
 * its running routine share a stop and a running flag, which outlive the wrapper if it is released
 * first. A socket object owns one descriptor, keeps peer addresses in host byte order and converts
 * them only at the system calls. Failures come back as values such as -1, 0 or an empty text.
 */
#include "updater/common/Helpers.h"
#include "win32/joiner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace rnv {

CEMThread::~CEMThread() { Stop(); }

int CEMThread::Start(std::function<void()> run) {
  std::lock_guard<std::mutex> hold(lock_);
  // Joining the earlier thread below while lock_ is held cannot deadlock: running turns false only
  // after that thread has finished with lock_.
  if (flags_->running) return 0;
  // A thread that ran before has left its routine; it ends at once.
  if (thread_.joinable()) thread_.join();
  flags_->stop = false;
  flags_->running = true;
  try {
    // The lambda holds its own reference to the flags, so the two stores after run() work even
    // when the owner was released meanwhile.
    thread_ = std::thread([this, flags = flags_, run = std::move(run)] {
      {
        // Recorded once the starter has left the lock (the owner lives until then).
        std::lock_guard<std::mutex> recorded(lock_);
      }
      run();
      flags->running = false;
      flags->stop = true;
    });
  } catch (...) {
    flags_->running = false;
    flags_->stop = true;
    return -1;
  }
  return 0;
}

void CEMThread::Stop() {
  flags_->stop = true;
  std::thread thread;
  {
    // The thread is only moved out under the lock and waited for outside it: a thread just started
    // takes lock_ before its routine and could otherwise never end.
    std::lock_guard<std::mutex> hold(lock_);
    thread = std::move(thread_);
  }
  // An owner released on its own thread cannot wait for itself.
  qv::JoinOrHandOver(thread);
}

std::string AddressText(uint32_t ip) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

uint32_t AddressFromText(const std::string& dotted) {
  in_addr address{};
  // Text that inet_pton refuses gives 0, the same value as the all-zero address.
  if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

std::string LocalAddress() {
  if (const char* forced = std::getenv("QV_LAN_HOST"); forced && *forced) return forced;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* answer = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answer) != 0 || !answer) return {};
  const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(answer);
  return AddressText(ip);
}

CEMTcpSocket::CEMTcpSocket() { socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

CEMTcpSocket::CEMTcpSocket(int adopted) : socket_(adopted) {}

CEMTcpSocket::~CEMTcpSocket() { Close(); }

void CEMTcpSocket::Recreate() {
  Close();
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int CEMTcpSocket::Connect(const AddressRecord& peer) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer.port);
  address.sin_addr.s_addr = htonl(peer.ip);
  if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  peer_ = peer;
  return 0;
}

std::unique_ptr<CEMTcpSocket> CEMTcpSocket::Accept() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int accepted = ::accept4(socket_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (accepted < 0) return nullptr;
  auto connection = std::make_unique<CEMTcpSocket>(accepted);
  connection->peer_ = {ntohs(address.sin_port), ntohl(address.sin_addr.s_addr)};
  return connection;
}

// The loop is needed because recv may return less than asked: for n = 8 and a first 5 bytes it
// asks for 3 more. A peer that closes midway also gives 0, with part of the data already in the
// buffer.
int CEMTcpSocket::ReceiveExactly(void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const ssize_t r = ::recv(socket_, static_cast<char*>(buffer) + got, static_cast<size_t>(n - got), 0);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<int>(r);
  }
  return n;
}

int CEMTcpSocket::SendAll(const void* data, int n) {
  int sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // process.
    const ssize_t w = ::send(socket_, static_cast<const char*>(data) + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    sent += static_cast<int>(w);
  }
  return sent;
}

void CEMTcpSocket::SetReceiveTimeout(int ms) {
  // 1500 ms becomes 1 s and 500000 us; a time of 0 means no limit.
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void CEMTcpSocket::SetSendTimeout(int ms) {
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

int CEMTcpSocket::Wait(int ms, bool read, bool write) {
  pollfd entry{socket_, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  const int r = ::poll(&entry, 1, ms);
  // An interrupted wait counts as nothing ready, so 0 may come back before ms has passed.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int ready = 0;
  // Hang-up and error count as readable, so that the caller goes on to receive and learns the
  // cause there.
  if (entry.revents & (POLLIN | POLLHUP | POLLERR)) ready |= 1;
  if (entry.revents & POLLOUT) ready |= 2;
  if ((entry.revents & POLLNVAL)) return -1;
  return ready;
}

void CEMTcpSocket::Shutdown() {
  // Wakes a thread blocked on this socket but keeps the descriptor, whose number cannot be reused
  // until Close.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void CEMTcpSocket::Close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

std::string GuidText() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const uint64_t a = random(), b = random();
  char text[40];
  // Version 4 layout: the third group starts with 4 and the fourth with 8, 9, A or B; the other
  // bits are random.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string FileMd5(const std::string& path, const std::atomic<bool>* cut) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  char block[1024];
  while (in) {
    if (cut && cut->load()) {
      EVP_MD_CTX_free(context);
      return {};
    }
    in.read(block, sizeof block);
    // The last read is usually short and ends the loop, yet its bytes still count: 2500 bytes are
    // digested as 1024, 1024 and 452.
    if (in.gcount() > 0) EVP_DigestUpdate(context, block, static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[16];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string text;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

int64_t PathSize(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;  // a link is never followed into a loop
  if (!S_ISDIR(info.st_mode)) return static_cast<int64_t>(info.st_size);
  int64_t total = 0;
  if (DIR* folder = opendir(path.c_str())) {
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      // Without this skip the recursion would enter the same folder, or its parent, again and
      // again.
      if (name == "." || name == "..") continue;
      total += PathSize(path + "/" + name);
    }
    closedir(folder);
  }
  return total;
}

std::string FileNameOfPath(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos || slash == 0 ? path : path.substr(slash + 1);
}

}  // namespace rnv
