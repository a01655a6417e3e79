/*
 * Provides the Windows calls for starting, watching, ending and listing processes on top of
 * posix_spawn, signals, pidfds and /proc. CreateProcessW and ShellStart share one path: the
 * command line is split, Spawn starts the program, and a ProcessObject goes both into the table of
 * started processes and to a reaper thread. The reaper stores the exit code and signals the object
 * under WaitLock, where GetExitCodeProcess and TerminateProcess also read and change it.
 * OpenProcess returns that same object for a program started here and a pidfd-watched one
 * otherwise. Snapshots copy the list once and a cursor walks them.
 */
#include "win32/process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Polled.h"
#include "win32/elevation.h"
#include "win32/error.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"
#include "win32/joiner.h"

extern char** environ;

namespace {

using qv::win32::WaitLock;

// A process that is not our child is watched through a pidfd, which becomes readable when
// that very process ends (a later process with the same id is another one); nothing wakes a
// waiter then, so its waits poll.
class ProcessObject : public qv::win32::PolledWaitable {
 public:
  // A pidfd is opened only for a process that is not ours; for a child, watch stays -1 and the
  // reaper alone sets ended.
  explicit ProcessObject(pid_t processId, bool reaped = true) : pid(processId), ours(reaped) {
    if (!ours) watch = static_cast<int>(syscall(SYS_pidfd_open, processId, 0));
  }
  ~ProcessObject() override {
    if (watch >= 0) close(watch);
  }
  // The zero timeout keeps poll from blocking while WaitLock is held. The answer is kept in ended,
  // which is mutable because this method is const; once it is true, the pidfd is not asked again.
  bool IsSignaled(DWORD) const override {
    if (!ended && watch >= 0) {
      pollfd ready{watch, POLLIN, 0};
      ended = poll(&ready, 1, 0) > 0;
    }
    return ended;
  }
  bool Polled() const override { return watch >= 0; }

  const pid_t pid;
  const bool ours;          // started here and waited for by a reaper thread
  int watch = -1;           // the pidfd of a process that is not ours
  mutable bool ended = false;  // under WaitLock
  bool terminated = false;  // under WaitLock
  DWORD exitCode = STILL_ACTIVE;
};

// A normal exit keeps its code; death by a signal becomes 128 plus its number, as shells report
// it, so SIGKILL (9) gives 137.
DWORD ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

// Every started process is reaped by a thread of its own, so that none is left a zombie
// and its handle is signaled as soon as it ends. False when no thread could be made.
bool Reap(const std::shared_ptr<ProcessObject>& object) {
  // The lambda's copy of the shared pointer keeps the object alive until its end is recorded, even
  // when the caller has closed its handles.
  return qv::StartJoinedThread([object] {
    int status = 0;
    while (waitpid(object->pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    // A code given to TerminateProcess stands; the wait status would only tell of SIGKILL, which
    // is 137.
    if (!object->terminated) object->exitCode = ExitCodeOf(status);
    object->ended = true;
    qv::win32::NotifyWaiters();
  });
}

// These blanks part arguments in SplitCommandLine, and JoinCommandLine quotes an argument that
// holds one; change both together.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v'; }

std::vector<std::string> NarrowAll(const std::vector<std::u16string>& texts) {
  std::vector<std::string> narrow;
  narrow.reserve(texts.size());
  for (const std::u16string& text : texts) narrow.push_back(qv::Utf16ToUtf8(text));
  return narrow;
}

// Builds the null-ended pointer array that exec wants. The pointers lead into texts, so the
// strings must outlive the array and stay unchanged.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// "name=value" texts of a Windows environment block, ended by an empty text.
template <class Char>
std::vector<std::string> EnvironmentBlock(const Char* block) {
  std::vector<std::string> entries;
  // The block A=1, NUL, B=2, NUL, NUL gives two entries: each step passes a text and its NUL, and
  // the empty text that remains ends the loop.
  while (*block) {
    std::basic_string<Char> entry(block);
    block += entry.size() + 1;
    if constexpr (sizeof(Char) == 1) {
      entries.push_back(entry);
    } else {
      entries.push_back(qv::Utf16ToUtf8(entry));
    }
  }
  return entries;
}

bool IsFolder(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Starts the program; returns its pid, or 0 with the errno of the failure.
pid_t Spawn(const std::string& program, std::vector<std::string> arguments, const std::string& directory,
            std::vector<std::string>* environment, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // Only the standard streams are passed on, as a Windows program gets no other handles.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv = PointersTo(arguments);
  std::vector<char*> envp;
  if (environment) envp = PointersTo(*environment);
  pid_t pid = 0;
  // A bare name is searched for in PATH; a name with a slash is taken as a path. Both spawn calls
  // return the error number instead of setting errno.
  const bool search = program.find('/') == std::string::npos;
  // Without an environment the child inherits ours; an empty one starts it with no variables at
  // all.
  char** env = environment ? envp.data() : environ;
  *error = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env)
                  : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  return *error == 0 ? pid : 0;
}

// Processes started here, so that opening one by its id shares the object its reaper
// signals (and never kills a recycled pid after the reaper waited for it).
std::mutex startedLock;
// Weak, so that the table does not keep an object alive after its handles are closed and its
// reaper is done.
std::map<pid_t, std::weak_ptr<ProcessObject>> started;

void RememberStarted(const std::shared_ptr<ProcessObject>& object) {
  std::lock_guard<std::mutex> lock(startedLock);
  // Expired entries are swept at each start, which keeps the table from growing with every program
  // run. A reused pid replaces its old entry below.
  for (auto it = started.begin(); it != started.end();) it = it->second.expired() ? started.erase(it) : std::next(it);
  started[object->pid] = object;
}

std::shared_ptr<ProcessObject> StartedProcess(pid_t pid) {
  std::lock_guard<std::mutex> lock(startedLock);
  auto it = started.find(pid);
  return it == started.end() ? nullptr : it->second.lock();
}

std::shared_ptr<ProcessObject> FindProcess(HANDLE process) {
  auto object = qv::win32::FindHandleAs<ProcessObject>(process);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

DWORD SpawnError(int error) { return error == ENOEXEC ? ERROR_BAD_FORMAT : qv::Win32ErrorFromErrno(error); }

}  // namespace

extern "C" BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID environment,
                               LPCWSTR currentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION information) {
  std::vector<std::u16string> arguments = qv::SplitCommandLine(qv::WideView(commandLine), true);
  // An explicit application name decides what runs, while the command line still supplies argv,
  // its first word included. Without the name the first word serves as both; without a command
  // line the name becomes argv[0].
  std::u16string program = applicationName ? std::u16string(qv::WideView(applicationName)) : std::u16string();
  if (program.empty() && !arguments.empty()) program = arguments.front();
  if (program.empty() || !information) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (arguments.empty()) arguments.push_back(program);
  const std::string directory = qv::Utf16ToUtf8(qv::WideView(currentDirectory));
  // Checked beforehand, since a failed change of folder in the child would come back from Spawn as
  // just another errno, the same ENOENT as for a missing program.
  if (!directory.empty() && !IsFolder(directory)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  std::vector<std::string> environmentEntries;
  if (environment) {
    environmentEntries = (creationFlags & CREATE_UNICODE_ENVIRONMENT)
                             ? EnvironmentBlock(static_cast<const char16_t*>(environment))
                             : EnvironmentBlock(static_cast<const char*>(environment));
  }
  int error = 0;
  const pid_t pid = Spawn(qv::Utf16ToUtf8(program), NarrowAll(arguments), directory,
                          environment ? &environmentEntries : nullptr, &error);
  if (pid == 0) {
    SetLastError(SpawnError(error));
    return FALSE;
  }
  auto object = std::make_shared<ProcessObject>(pid);
  RememberStarted(object);
  if (!Reap(object)) {
    // Nobody could ever tell that it ended: do not leave it running unwatched.
    kill(pid, SIGKILL);
    // Collects the killed child here, because no reaper will, and it would otherwise remain a
    // zombie.
    waitpid(pid, nullptr, 0);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  information->hProcess = qv::win32::AddHandle(object);
  // There is no thread object: this handle refers to the process too, so waiting on either one
  // waits for the process to end. The thread id equals the pid, as a Linux main thread's does.
  information->hThread = qv::win32::AddHandle(object);
  information->dwProcessId = static_cast<DWORD>(pid);
  information->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto object = FindProcess(process);
  if (!object) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitLock());
  *exitCode = object->exitCode;
  return TRUE;
}

extern "C" BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto object = FindProcess(process);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(WaitLock());
  if (object->ended) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The pid stays ours until the reaper has waited for it, which needs this lock.
  if (kill(object->pid, SIGKILL) != 0) {
    SetLastError(qv::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Set before the lock is released, so the reaper keeps the caller's code. The object is not
  // signaled here: that happens once the process has really ended.
  object->terminated = true;
  object->exitCode = exitCode;
  return TRUE;
}

extern "C" DWORD GetProcessId(HANDLE process) {
  auto object = FindProcess(process);
  return object ? static_cast<DWORD>(object->pid) : 0;
}

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {

// The shell's start of a program: "open" (or no verb) as it is, "runas" elevated once the
// prompt is accepted. The result as ShellExecute gives it; the process on request.
intptr_t ShellStart(LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, HANDLE* process,
                    bool* cancelled = nullptr) {
  const std::u16string_view action = qv::WideView(verb);
  const bool elevated = action == u"runas";
  // The checks come first so that a missing file, one without any execute bit (mode 0644, say) or
  // a bad folder is turned down before an elevated start is prepared.
  if (!action.empty() && action != u"open" && !elevated) return SE_ERR_NOASSOC;
  const std::string path = qv::Utf16ToUtf8(qv::WideView(file));
  if (path.empty()) return SE_ERR_FNF;
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return errno == ENOTDIR ? SE_ERR_PNF : SE_ERR_FNF;
  if (S_ISDIR(info.st_mode) || (info.st_mode & 0111) == 0) return SE_ERR_NOASSOC;
  const std::string folder = qv::Utf16ToUtf8(qv::WideView(directory));
  if (!folder.empty() && !IsFolder(folder)) return SE_ERR_PNF;
  std::vector<std::string> environment;
  if (elevated && !qv::elevation::PrepareElevatedStart(environment)) {
    // Lets the caller tell this refusal from an EACCES at the start, since both return
    // SE_ERR_ACCESSDENIED.
    if (cancelled) *cancelled = true;
    return SE_ERR_ACCESSDENIED;
  }

  std::vector<std::string> arguments{path};
  for (std::string& argument : NarrowAll(qv::SplitCommandLine(qv::WideView(parameters))))
    arguments.push_back(std::move(argument));
  int error = 0;
  // A bare name gets a "./" so that Spawn does not search PATH for it: tool becomes ./tool, while
  // argv[0] stays tool.
  const pid_t pid = Spawn(path.find('/') == std::string::npos ? "./" + path : path, std::move(arguments), folder,
                          elevated ? &environment : nullptr, &error);
  if (pid == 0) {
    switch (error) {
      case ENOENT: return SE_ERR_FNF;
      case ENOTDIR: return SE_ERR_PNF;
      case EACCES:
      case EPERM: return SE_ERR_ACCESSDENIED;
      case ENOEXEC: return ERROR_BAD_FORMAT;
      case ENOMEM: return SE_ERR_OOM;
      default: return SE_ERR_NOASSOC;
    }
  }
  auto object = std::make_shared<ProcessObject>(pid);
  // Without a reaper the started program still runs; it is only left a zombie at its end.
  Reap(object);
  RememberStarted(object);
  if (process) *process = qv::win32::AddHandle(object);
  // ShellExecute's callers take a value above 32 as success, and ShellExecuteExW tests for just
  // that; the failure codes above lie below it.
  return 42;
}

}  // namespace

extern "C" HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                                   INT showCommand) {
  // OpenShellAddress gets the first say; when it takes the request, its result is returned and
  // ShellStart is not called.
  if (intptr_t opened = 0; qv::OpenShellAddress(verb, file, showCommand, &opened))
    return reinterpret_cast<HINSTANCE>(opened);
  return reinterpret_cast<HINSTANCE>(ShellStart(verb, file, parameters, directory, nullptr));
}

extern "C" BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  const bool wantProcess = (info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0;
  bool cancelled = false;
  const intptr_t result = ShellStart(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                                     wantProcess ? &info->hProcess : nullptr, &cancelled);
  info->hInstApp = reinterpret_cast<HINSTANCE>(result);
  if (result > 32) return TRUE;
  // The cancelled flag is tested first because the result alone would say access denied.
  SetLastError(cancelled                       ? ERROR_CANCELLED
               : result == SE_ERR_FNF          ? ERROR_FILE_NOT_FOUND
               : result == SE_ERR_PNF          ? ERROR_PATH_NOT_FOUND
               : result == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED
               : result == ERROR_BAD_FORMAT    ? ERROR_BAD_FORMAT
               : result == SE_ERR_OOM          ? ERROR_NOT_ENOUGH_MEMORY
                                               : ERROR_NO_ASSOCIATION);
  return FALSE;
}

extern "C" LPWSTR GetCommandLineW() {
  // Built once, on the first call, and not freed, so the returned pointer stays good for the life
  // of the process. Callers share one writable buffer.
  static std::u16string* line = [] {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::u16string> arguments;
    // The kernel ends each argument with a NUL: the bytes a, NUL, NUL give "a" and an empty
    // argument, and the last NUL starts no further one.
    for (size_t at = 0; at < bytes.size();) {
      const size_t end = bytes.find('\0', at);
      const size_t stop = end == std::string::npos ? bytes.size() : end;
      arguments.push_back(qv::Utf8ToUtf16(std::string_view(bytes).substr(at, stop - at)));
      at = stop + 1;
    }
    std::u16string program = arguments.empty() ? std::u16string() : arguments.front();
    if (!arguments.empty()) arguments.erase(arguments.begin());
    // The program path is written as Windows writes it: quoted only when it must be.
    const bool quote = program.empty() || program.find_first_of(u" \t") != std::u16string::npos;
    auto* text = new std::u16string(quote ? u"\"" + program + u"\"" : program);
    if (!arguments.empty()) *text += u" " + qv::JoinCommandLine(arguments);
    return text;
  }();
  return line->data();
}

namespace qv {

std::vector<std::u16string> SplitCommandLine(std::u16string_view line, bool firstIsProgram) {
  std::vector<std::u16string> arguments;
  size_t at = 0;
  if (firstIsProgram) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at == line.size()) return arguments;
    std::u16string program;
    if (line[at] == u'"') {
      const size_t close = line.find(u'"', at + 1);
      program = line.substr(at + 1, close == std::u16string_view::npos ? std::u16string_view::npos : close - at - 1);
      at = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
      while (at < line.size() && !IsSpace(line[at])) program += line[at++];
    }
    arguments.push_back(std::move(program));
  }
  while (true) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at == line.size()) break;
    std::u16string argument;
    // Quoting can change inside a word, so a" "b is the one argument a b, and a pair of quotes
    // alone still yields an empty argument.
    bool quoted = false;
    while (at < line.size() && (quoted || !IsSpace(line[at]))) {
      size_t backslashes = 0;
      while (at < line.size() && line[at] == u'\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == u'"') {
        // Backslashes are special only before a quote. Two and a quote give one backslash and open
        // or close the quoting; three and a quote give one backslash and a literal quote.
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument += u'"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
          // Inside quotes a doubled quote is a literal one and the quoting goes on: "a""b" reads
          // as a"b. The extra step passes the second quote.
          argument += u'"';
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        argument.append(backslashes, u'\\');
        if (at < line.size() && (quoted || !IsSpace(line[at]))) argument += line[at++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// Writes the arguments so that SplitCommandLine, without its program rule, gives the same ones
// back. An empty argument must be quoted or it would vanish; backslashes in an unquoted one stay
// as they are, since no quote follows them.
std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments) {
  std::u16string line;
  for (const std::u16string& argument : arguments) {
    if (!line.empty()) line += u' ';
    const bool quote =
        argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string::npos;
    if (!quote) {
      line += argument;
      continue;
    }
    line += u'"';
    size_t backslashes = 0;
    for (char16_t c : argument) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote; there they are doubled and the quote escaped.
      line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
  }
  return line;
}

}  // namespace qv

// The process list, over /proc.
namespace {

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

// QV_PROCESS_SCOPE=<pid> limits the list to that process's descendants, so that tests
// running side by side never see (or end) each other's programs.
bool InScope(pid_t pid) {
  const char* scope = std::getenv("QV_PROCESS_SCOPE");
  if (!scope || !*scope) return true;
  const pid_t root = static_cast<pid_t>(std::atoi(scope));
  // Climbs from parent to parent until it meets root. The root itself is not in scope, as the
  // first step already leaves pid. A parent of 0, which ParentOf also gives when it cannot read
  // one, ends the climb, and the depth bound keeps it finite.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    pid = ParentOf(pid);
    if (pid == root) return true;
  }
  return false;
}

bool IsDigits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The processes in scope, in /proc's order; false when /proc cannot be read.
bool ListProcesses(std::vector<pid_t>& pids, size_t limit) {
  DIR* folder = opendir("/proc");
  if (!folder) {
    SetLastError(qv::Win32ErrorFromErrno(errno));
    return false;
  }
  while (dirent* entry = readdir(folder)) {
    // Reaching the limit is no failure: the list is just cut, which EnumProcesses relies on to
    // stay within the caller's array.
    if (pids.size() >= limit) break;
    if (!IsDigits(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (InScope(pid)) pids.push_back(pid);
  }
  closedir(folder);
  return true;
}

// The file name of the process's program (empty when it cannot be read).
std::u16string ProgramNameOf(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  // Linux adds this mark when the program's file has been removed while it runs: /usr/bin/app
  // (deleted) still gives app.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return qv::Utf8ToUtf16(path.substr(path.rfind('/') + 1));
}

// Copies a text into a fixed field, cut to fit and terminated; the characters copied.
DWORD CopyText(const std::u16string& text, LPWSTR field, DWORD capacity) {
  // The capacity must be at least 1, or the subtraction wraps around. A capacity of 4 takes abc
  // from abcdef, adds the NUL and returns 3.
  const DWORD copied = static_cast<DWORD>(std::min<size_t>(text.size(), capacity - 1));
  std::copy_n(text.data(), copied, field);
  field[copied] = 0;
  return copied;
}

// The process list is filled before the handle is given out and then stays as it is, so the lock
// has only the cursor to guard.
class SnapshotObject : public qv::win32::KernelObject {
 public:
  std::mutex lock;
  std::vector<std::pair<pid_t, std::u16string>> processes;
  size_t next = 0;  // under lock
};

BOOL ReadSnapshot(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  auto object = qv::win32::FindHandleAs<SnapshotObject>(snapshot);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(object->lock);
  if (first) object->next = 0;
  if (object->next >= object->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const auto& [pid, name] = object->processes[object->next++];
  // The caller's size is saved over the wipe, so that the same entry passes the size check on the
  // following call.
  const DWORD size = entry->dwSize;
  *entry = PROCESSENTRY32W{};
  entry->dwSize = size;
  entry->th32ProcessID = static_cast<DWORD>(pid);
  entry->th32ParentProcessID = static_cast<DWORD>(ParentOf(pid));
  entry->cntThreads = 1;
  CopyText(name, entry->szExeFile, 260);
  return TRUE;
}

}  // namespace

extern "C" BOOL EnumProcesses(DWORD* ids, DWORD bytes, DWORD* bytesReturned) {
  if (!ids || !bytesReturned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<pid_t> pids;
  // The array bounds the count in whole ids: 10 bytes take 2. On failure ListProcesses has already
  // set the error.
  if (!ListProcesses(pids, bytes / sizeof(DWORD))) return FALSE;
  std::copy(pids.begin(), pids.end(), ids);
  *bytesReturned = static_cast<DWORD>(pids.size() * sizeof(DWORD));
  return TRUE;
}

extern "C" HANDLE OpenProcess(DWORD access, BOOL, DWORD processId) {
  const pid_t pid = static_cast<pid_t>(processId);
  // Signal 0 sends nothing and only tests that the process exists and may be signaled. The range
  // check must come first, as kill takes 0 and negative numbers for groups of processes.
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    SetLastError(pid > 0 && errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A right beyond a limited query or waiting is refused when the target is elevated and we are
  // not; our own process is exempt.
  if ((access & ~(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE)) != 0 && pid != getpid() &&
      !qv::elevation::IsElevated() && qv::elevation::IsElevated(processId)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Sharing the reaper's object gives this handle the exit code and the wake-up at the end; other
  // processes are watched through a pidfd.
  std::shared_ptr<ProcessObject> object = StartedProcess(pid);
  if (!object) object = std::make_shared<ProcessObject>(pid, false);
  return qv::win32::AddHandle(object);
}

extern "C" DWORD GetModuleBaseNameW(HANDLE process, HMODULE, LPWSTR name, DWORD capacity) {
  auto object = FindProcess(process);
  if (!object || !name || capacity == 0) return 0;
  const std::u16string base = ProgramNameOf(object->pid);
  if (base.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return CopyText(base, name, capacity);
}

extern "C" HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_shared<SnapshotObject>();
  std::vector<pid_t> pids;
  if (!ListProcesses(pids, SIZE_MAX)) return INVALID_HANDLE_VALUE;
  for (pid_t pid : pids) {
    std::u16string name = ProgramNameOf(pid);
    // Another user's program is not ours to read; its short name is. A process that ended
    // meanwhile has neither and is left out.
    if (name.empty()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string shortName;
      if (std::getline(comm, shortName)) name = qv::Utf8ToUtf16(shortName);
    }
    if (!name.empty()) snapshot->processes.emplace_back(pid, std::move(name));
  }
  HANDLE handle = qv::win32::AddHandle(snapshot);
  // Failure is INVALID_HANDLE_VALUE here, not null as in OpenProcess, so a null handle is turned
  // into it too.
  return handle ? handle : INVALID_HANDLE_VALUE;
}

extern "C" BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return ReadSnapshot(snapshot, entry, true); }

extern "C" BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return ReadSnapshot(snapshot, entry, false); }
