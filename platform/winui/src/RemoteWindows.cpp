/*
 * Hands out window handles in blocks recorded in a file the session shares, so a handle's number
 * alone leads to the process that owns it, and that process id names the socket to ask. A caller
 * writes one request per connection; the listening thread gives each connection a thread, where
 * Answer reads the fields in the order they were written and calls the local window functions.
 * Creating a handle starts the listener, and a forked child starts its own along with a new block.
 * Sent messages are exchanged in the background and reported through PendingSend under the wait
 * lock.
 */
#include "Remote.h"
#include "winui/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "win32/error.h"
#include "win32/kernel.h"
#include "win32/session.h"
#include "win32/joiner.h"

namespace winui::remote {
namespace {

// Handles are given out in blocks of 64; the session's handle file records the next free
// block and, per block, the process that took it. Handles stay below 2^31, as callers pass
// them through 32-bit fields and command lines.
constexpr uintptr_t kFirstHandle = 0x10000;
constexpr uintptr_t kHandleStep = 0x10;
constexpr uintptr_t kBlockHandles = 64;
constexpr uintptr_t kBlockSpan = kBlockHandles * kHandleStep;
// A block spans 64 * 0x10 = 0x400, so 0x7FFE0000 / 0x400 gives 2097024 blocks, the last one ending
// at 0x7FFF0000.
constexpr uint32_t kBlocks = static_cast<uint32_t>((0x7FFF0000u - kFirstHandle) / kBlockSpan);
// Where the owner table starts in the handle file. The next free block's number is at offset 0,
// and the owner of block b is the 4 bytes at 64 + 4 * b, so block 2 has its owner at byte 72.
constexpr off_t kBlockTable = 64;

// A sent message waits this long for its answer before it gives up with 0; a query of a
// window's facts, which no window thread needs to answer, much less.
constexpr int kSendBoundMs = 60000;
constexpr int kQueryBoundMs = 5000;
// The largest payload ReadFrame accepts, 67108864 bytes. It is tested before the buffer is sized,
// as a 32-bit length could otherwise ask for almost 4 GiB.
constexpr uint32_t kFrameLimit = 64u << 20;

// The first byte of a request. The numbers travel between processes, so the asking and the
// answering side must agree on them.
enum Request : uint8_t { kList = 1, kProp = 2, kPost = 3, kSend = 4 };

// Raised by list requests that name one window, not by property reads. It is atomic because
// request threads run side by side.
std::atomic<int> g_queriesServed{0};

std::string WindowsFolder() { return qv::win32::SessionSubFolder("windows"); }

// Handles from next up to, but not including, end are still free; when the two are equal there is
// no block to draw from. The lock guards the table descriptor as well.
struct Allocator {
  std::mutex lock;
  pid_t process = 0;
  uintptr_t next = 0;
  uintptr_t end = 0;
  uintptr_t local = kFirstHandle;  // without a session folder
  int tableFd = -1;
};

Allocator& Handles() {
  // Never destroyed, so threads still running while the process exits can go on using it.
  static Allocator* allocator = new Allocator;
  return *allocator;
}

int OpenTable() {
  Allocator& a = Handles();
  // The caller holds the allocator's lock, since the descriptor is stored here. A failed open
  // leaves -1 behind, so the next call tries again.
  if (a.tableFd >= 0) return a.tableFd;
  const std::string folder = WindowsFolder();
  if (folder.empty()) return -1;
  a.tableFd = open((folder + "/handles").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return a.tableFd;
}

// Takes the next block for this process. Called with the allocator's lock held.
bool TakeBlock() {
  const int fd = OpenTable();
  if (fd < 0) return false;
  // The file lock covers both the read and the writes of the block number; without it two
  // processes could read the same number and give out the same handles.
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  uint32_t block = 0;
  // A new file is empty, so the short read starts at block 0, as does a number out of range.
  if (pread(fd, &block, sizeof block, 0) != sizeof block || block >= kBlocks) block = 0;
  const uint32_t following = (block + 1) % kBlocks;
  const uint32_t owner = static_cast<uint32_t>(getpid());
  const bool written = pwrite(fd, &following, sizeof following, 0) == sizeof following &&
                       pwrite(fd, &owner, sizeof owner, kBlockTable + 4 * static_cast<off_t>(block)) == sizeof owner;
  flock(fd, LOCK_UN);
  if (!written) return false;
  Allocator& a = Handles();
  // Block 2, for example, gives the handles from 0x10800 up to, but not including, 0x10C00.
  a.next = kFirstHandle + block * kBlockSpan;
  a.end = a.next + kBlockSpan;
  return true;
}

// The process that took the handle's block; 0 for a handle no block holds.
pid_t OwnerOf(HWND window) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(window);
  // Null and numbers off the 0x10 grid have no owner. For 0x10850 the block is 0x850 / 0x400 = 2,
  // whose owner is read at byte 72.
  if (value < kFirstHandle || value % kHandleStep != 0) return 0;
  const uintptr_t block = (value - kFirstHandle) / kBlockSpan;
  if (block >= kBlocks) return 0;
  // This mutex is not recursive, so OwnerOf must not be called while the allocator's lock is held.
  std::lock_guard<std::mutex> lock(Handles().lock);
  const int fd = OpenTable();
  uint32_t owner = 0;
  if (fd < 0 || pread(fd, &owner, sizeof owner, kBlockTable + 4 * static_cast<off_t>(block)) != sizeof owner)
    return 0;
  return static_cast<pid_t>(owner);
}

// ---- Frames: a 32-bit length, then the payload of numbers and texts.

struct Writer {
  // Numbers keep the machine's own byte order, as both ends run on the same machine. Bytes and
  // texts are preceded by their size in bytes: a text of two characters takes 4 + 4 bytes.
  std::string bytes;
  void U8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void U64(uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Bytes(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    bytes.append(static_cast<const char*>(data), size);
  }
  void Text(const std::u16string& text) { Bytes(text.data(), text.size() * sizeof(char16_t)); }
};

// The first read past the end clears ok, and each later read gives zero or an empty value, so a
// caller can read several fields and test ok once. The string is held by reference and must
// outlive the reader.
struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  template <class T>
  T Number() {
    T v{};
    // The position never passes the end of the string, so this subtraction cannot wrap around.
    if (!ok || bytes.size() - at < sizeof v) {
      ok = false;
      return v;
    }
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::string Bytes() {
    const uint32_t size = Number<uint32_t>();
    if (!ok || bytes.size() - at < size) {
      ok = false;
      return {};
    }
    std::string out = bytes.substr(at, size);
    at += size;
    return out;
  }
  std::u16string Text() {
    const std::string raw = Bytes();
    // An odd last byte is dropped: 5 bytes give 2 characters.
    std::u16string text(raw.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), raw.data(), text.size() * sizeof(char16_t));
    return text;
  }
};

// Waits for the socket to be ready; false at the deadline (a negative bound waits forever).
bool Ready(int fd, short events, int boundMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The bound holds for a single wait and starts again after an interruption, so a transfer that
    // keeps moving may take longer in all.
    const int n = poll(&p, 1, boundMs);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const std::string& bytes, int boundMs) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!Ready(fd, POLLOUT, boundMs)) return false;
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE would
    // by default end the process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* out, size_t size, int boundMs) {
  size_t done = 0;
  while (done < size) {
    if (!Ready(fd, POLLIN, boundMs)) return false;
    const ssize_t n = recv(fd, out + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the other side closed the connection; a partly filled buffer then counts as a
    // failure.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFrame(int fd, const std::string& payload, int boundMs) {
  const uint32_t size = static_cast<uint32_t>(payload.size());
  std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
  frame += payload;
  return WriteAll(fd, frame, boundMs);
}

bool ReadFrame(int fd, std::string* payload, int boundMs) {
  uint32_t size = 0;
  if (!ReadAll(fd, reinterpret_cast<char*>(&size), sizeof size, boundMs) || size > kFrameLimit) return false;
  payload->assign(size, '\0');
  return ReadAll(fd, payload->data(), size, boundMs);
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // A path must leave room for its terminating zero, which is already there because the address
  // was cleared above.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

std::string SocketPath(pid_t process) {
  const std::string folder = WindowsFolder();
  return folder.empty() ? std::string() : folder + "/" + std::to_string(process);
}

// One request to another process; false when it is not there (its entry is then removed)
// or did not answer within the bound.
bool Ask(pid_t process, const std::string& request, std::string* answer, int boundMs) {
  const std::string path = SocketPath(process);
  sockaddr_un address;
  // An unknown handle arrives here as process 0 and fails at once. This process is refused too,
  // since its windows are reached by local calls.
  if (process <= 0 || process == getpid() || !SocketAddress(path, &address)) return false;
  // Without blocking: a process whose queue of requests is full is waited for only within
  // the bound.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int result;
  for (int waited = 0;; ++waited) {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result == 0 || (errno != EINTR && errno != EAGAIN)) break;
    // EAGAIN means the listener's queue is full. With a sleep of 1 ms per round, the counter
    // stands roughly for milliseconds: a bound of 5000 gives up after about 5 seconds or a little
    // more.
    if (errno == EAGAIN) {
      if (waited >= boundMs) break;
      usleep(1000);
    }
  }
  if (result < 0) {
    // Nobody listens there any more: the process ended without removing its entry.
    if (errno == ECONNREFUSED) unlink(path.c_str());
    close(fd);
    return false;
  }
  const bool answered = WriteFrame(fd, request, boundMs) && ReadFrame(fd, answer, boundMs);
  close(fd);
  return answered;
}

std::vector<WindowInfo> ReadList(const std::string& answer) {
  std::vector<WindowInfo> list;
  Reader in{answer};
  const uint32_t count = in.Number<uint32_t>();
  // The count comes from the other process, so the loop also stops at the first field that is cut
  // short. Entries read completely before that are kept.
  for (uint32_t i = 0; in.ok && i < count; ++i) {
    WindowInfo info;
    info.window = reinterpret_cast<HWND>(static_cast<uintptr_t>(in.Number<uint64_t>()));
    info.process = in.Number<uint32_t>();
    info.thread = in.Number<uint32_t>();
    info.className = in.Text();
    info.title = in.Text();
    if (in.ok) list.push_back(std::move(info));
  }
  return list;
}

std::vector<WindowInfo> ListOf(pid_t process, HWND only) {
  Writer request;
  request.U8(kList);
  // Null asks for all windows of the process, a handle for that window alone.
  request.U64(reinterpret_cast<uintptr_t>(only));
  std::string answer;
  if (!Ask(process, request.bytes, &answer, kQueryBoundMs)) return {};
  return ReadList(answer);
}

// ---- Serving this process's windows.

std::string Answer(const std::string& request) {
  Reader in{request};
  Writer out;
  const uint8_t kind = in.Number<uint8_t>();
  const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(in.Number<uint64_t>()));
  // An empty answer stands for a request that cannot be read or has an unknown kind. Serve then
  // closes without replying, and the asker's ReadFrame fails.
  if (!in.ok) return {};
  // Only this process's own windows are served; nothing is passed on to another process.
  const bool ours = window && OwnerOf(window) == getpid() && IsWindow(window);
  switch (kind) {
    case kList: {
      std::vector<WindowInfo> list = LocalWindows();
      if (window) {
        // A handle that is not among the local windows leaves a list of length 0, which Describe
        // turns into nothing.
        std::erase_if(list, [&](const WindowInfo& w) { return w.window != window; });
        ++g_queriesServed;
      }
      out.U32(static_cast<uint32_t>(list.size()));
      for (const WindowInfo& w : list) {
        out.U64(reinterpret_cast<uintptr_t>(w.window));
        out.U32(w.process);
        out.U32(w.thread);
        out.Text(w.className);
        out.Text(w.title);
      }
      return out.bytes;
    }
    case kProp: {
      const std::u16string name = in.Text();
      if (!in.ok || !ours) {
        out.U8(0);
        return out.bytes;
      }
      out.U8(1);
      out.U64(reinterpret_cast<uintptr_t>(GetPropW(window, name.c_str())));
      return out.bytes;
    }
    case kPost:
    case kSend: {
      const UINT message = in.Number<uint32_t>();
      const WPARAM wParam = static_cast<WPARAM>(in.Number<uint64_t>());
      LPARAM lParam = static_cast<LPARAM>(in.Number<uint64_t>());
      // The receiver's copy of WM_COPYDATA's structure and bytes.
      struct CopyData {
        COPYDATASTRUCT copy{};
        std::string bytes;
      };
      std::shared_ptr<CopyData> copy;
      if (kind == kSend && message == WM_COPYDATA && in.Number<uint8_t>()) {
        // On the heap, because lParam and lpData point into this object. lpData is taken only
        // after the bytes are in place, as assigning them can change their storage.
        copy = std::make_shared<CopyData>();
        copy->copy.dwData = static_cast<ULONG_PTR>(in.Number<uint64_t>());
        copy->bytes = in.Bytes();
        copy->copy.cbData = static_cast<DWORD>(copy->bytes.size());
        copy->copy.lpData = copy->bytes.empty() ? nullptr : copy->bytes.data();
        lParam = reinterpret_cast<LPARAM>(&copy->copy);
      }
      // Tested after all fields have been read and before anything is delivered, so a message cut
      // short never reaches a window.
      if (!in.ok || !ours) {
        out.U8(0);
        out.U64(0);
        return out.bytes;
      }
      if (kind == kPost) {
        // A post reports whether it was queued. The zero after it gives posts and sends the same
        // answer of 9 bytes, which ReadResult expects.
        out.U8(PostMessageW(window, message, wParam, lParam) ? 1 : 0);
        out.U64(0);
      } else {
        // Blocks this request's thread until the send ends; handing over the copy keeps lParam
        // valid until the procedure has returned.
        const LRESULT result = SendKeeping(window, message, wParam, lParam, copy);
        out.U8(1);
        out.U64(static_cast<uint64_t>(result));
      }
      return out.bytes;
    }
    default:
      return {};
  }
}

void Serve(int client) {
  // Only processes of this user are answered (the folder is the user's alone as well).
  ucred peer{};
  socklen_t size = sizeof peer;
  std::string request;
  // The user id comes from the kernel, not from the client, and is compared before any byte of the
  // request is read.
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid() &&
      ReadFrame(client, &request, kQueryBoundMs)) {
    const std::string answer = Answer(request);
    if (!answer.empty()) WriteFrame(client, answer, kQueryBoundMs);
  }
  close(client);
}

struct Server {
  std::mutex lock;
  pid_t process = 0;  // the process serving; another one after a fork
};

Server& TheServer() {
  static Server* server = new Server;
  return *server;
}

void StartServing() {
  Server& server = TheServer();
  std::lock_guard<std::mutex> lock(server.lock);
  if (server.process == getpid()) return;
  // Set before the socket is made, so a setup that fails is not tried again for each new window of
  // this process.
  server.process = getpid();
  const std::string path = SocketPath(getpid());
  sockaddr_un address;
  if (!SocketAddress(path, &address)) return;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  unlink(path.c_str());  // left by an ended process of the same id
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return;
  }
  const bool listening = qv::StartJoinedThread([fd] {
    for (;;) {
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These errors concern one connection or a passing shortage of descriptors, so listening
        // goes on; other errors end the thread.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      // A sent message may wait for its window's thread: each request has a thread.
      if (!qv::StartJoinedThread([client] { Serve(client); })) close(client);
    }
  });
  if (!listening) {
    close(fd);
    unlink(path.c_str());
    return;
  }
  // The entry goes with the process; one that ends abruptly is removed by the next asker.
  static const pid_t registered = getpid();
  // The static initializer registers the handler once. A forked child inherits the handler, and
  // the process id test keeps it from removing its parent's entry.
  static bool atExit = (atexit([] {
                          if (getpid() == registered) unlink(SocketPath(registered).c_str());
                        }),
                        true);
  (void)atExit;
}

}  // namespace

HWND NewWindowHandle() {
  StartServing();
  Allocator& a = Handles();
  std::lock_guard<std::mutex> lock(a.lock);
  if (a.process != getpid()) {
    // After a fork the parent's block is the parent's.
    a.process = getpid();
    a.next = a.end = 0;
    // A flock lock belongs to the open file, which parent and child share after a fork. Opening
    // the table anew lets the two exclude each other.
    a.tableFd = -1;
  }
  // Block 0 gives 0x10000, 0x10010 and so on to 0x103F0; the 65th handle needs another block. If
  // none can be taken, numbers come from the local counter, which is unique only within this
  // process.
  if (a.next == a.end && !TakeBlock()) {
    const uintptr_t value = a.local;
    a.local += kHandleStep;
    return reinterpret_cast<HWND>(value);
  }
  const uintptr_t value = a.next;
  a.next += kHandleStep;
  return reinterpret_cast<HWND>(value);
}

bool IsForeign(HWND window) {
  const pid_t owner = OwnerOf(window);
  return owner != 0 && owner != getpid();
}

std::optional<WindowInfo> Describe(HWND window) {
  // For an unknown handle or one of this process, Ask refuses and the list stays empty.
  std::vector<WindowInfo> list = ListOf(OwnerOf(window), window);
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::vector<WindowInfo> OtherWindows() {
  std::vector<WindowInfo> all;
  const std::string folder = WindowsFolder();
  DIR* entries = folder.empty() ? nullptr : opendir(folder.c_str());
  if (!entries) return all;
  std::vector<pid_t> processes;
  while (dirent* entry = readdir(entries)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    // Only names that are entirely a positive number are sockets of processes; this skips the
    // handle file, the dot entries and this process.
    if (id > 0 && end && *end == '\0' && id != getpid()) processes.push_back(static_cast<pid_t>(id));
  }
  // The folder is read to its end before anyone is asked, because Ask may remove entries from it.
  closedir(entries);
  std::sort(processes.begin(), processes.end());
  for (pid_t process : processes) {
    std::vector<WindowInfo> list = ListOf(process, nullptr);
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return all;
}

bool GetProp(HWND window, const std::u16string& name, HANDLE* value) {
  Writer request;
  request.U8(kProp);
  request.U64(reinterpret_cast<uintptr_t>(window));
  request.Text(name);
  std::string answer;
  if (!Ask(OwnerOf(window), request.bytes, &answer, kQueryBoundMs)) return false;
  Reader in{answer};
  const bool found = in.Number<uint8_t>() == 1;
  const uint64_t data = in.Number<uint64_t>();
  // On failure the caller's value is left untouched. Success means the owner answered for an
  // existing window; the value is whatever GetPropW gave there.
  if (!in.ok || !found) return false;
  *value = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(data));
  return true;
}

namespace {
// The field order must match what Answer reads: kind, window, message, wParam, lParam, 29 bytes in
// all. StartSend appends the WM_COPYDATA part after them.
Writer MessageRequest(Request kind, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Writer request;
  request.U8(kind);
  request.U64(reinterpret_cast<uintptr_t>(window));
  request.U32(message);
  request.U64(static_cast<uint64_t>(wParam));
  request.U64(static_cast<uint64_t>(lParam));
  return request;
}

// The answer to a post or a send: delivered, then the result.
bool ReadResult(const std::string& answer, LRESULT* result) {
  Reader in{answer};
  const bool delivered = in.Number<uint8_t>() == 1;
  const uint64_t value = in.Number<uint64_t>();
  // Keeps a message that was not delivered apart from one whose procedure returned 0.
  if (!in.ok || !delivered) return false;
  *result = static_cast<LRESULT>(value);
  return true;
}
}  // namespace

BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::string answer;
  LRESULT ignored = 0;
  return Ask(OwnerOf(window), MessageRequest(kPost, window, message, wParam, lParam).bytes, &answer,
             kQueryBoundMs) &&
                 ReadResult(answer, &ignored)
             ? TRUE
             : FALSE;
}

std::shared_ptr<PendingSend> StartSend(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const pid_t owner = OwnerOf(window);
  // Null tells the caller that no other process owns the handle and nothing was started.
  if (owner == 0 || owner == getpid()) return nullptr;
  Writer request = MessageRequest(kSend, window, message, wParam, lParam);
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    request.U8(copy ? 1 : 0);
    if (copy) {
      request.U64(copy->dwData);
      // The bytes are copied into the request here, on the caller's thread, so the exchange never
      // touches the caller's buffer. A null lpData is sent with size 0, whatever cbData says.
      request.Bytes(copy->lpData, copy->lpData ? copy->cbData : 0);
    }
  }
  auto pending = std::make_shared<PendingSend>();
  auto exchange = [pending, owner, bytes = std::move(request.bytes)] {
    std::string answer;
    LRESULT result = 0;
    const bool delivered = Ask(owner, bytes, &answer, kSendBoundMs) && ReadResult(answer, &result);
    // Taken only after the answer is in, so waiters are not held up by the exchange. All three
    // fields change under the lock, and whoever sees done also sees the result.
    std::lock_guard<std::mutex> lock(qv::win32::WaitLock());
    pending->delivered = delivered;
    pending->result = delivered ? result : 0;
    pending->done = true;
    qv::win32::NotifyWaiters();
  };
  // If no thread can be started, the exchange runs here and is done on return. The caller must
  // therefore not hold the wait lock, which the exchange takes.
  if (!qv::StartJoinedThread(exchange)) exchange();
  return pending;
}

}  // namespace winui::remote

int winui::WindowQueriesServed() { return remote::g_queriesServed; }
