/*
 * Runs installed server programs as child processes on loopback ports, so that a test can talk to
 * a real peer. The setup functions at the end only describe a server; their `prepare` runs later,
 * once for each launch, and writes the configuration and returns the command line. The constructor
 * picks a port, launches, and waits until that port answers from the child's own process group,
 * with a fresh port for each retry. `pid_` links the steps: Launch sets it, WaitAccepting and Stop
 * reap the child, and a value of 0 or less means there is nothing to stop.
 */
#include "testkit/RealServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/ChildProcess.h"

// Handed to posix_spawn, so the server inherits the test's environment.
extern char** environ;

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: the machine may be heavily loaded, and a server that never comes up fails anyway.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Time the process group gets between SIGTERM and SIGKILL.
constexpr auto kStopLimit = std::chrono::seconds(15);
// Each attempt may use up kStartLimit and then kStopLimit, so a server that hangs without
// accepting can hold a test for about 4 x (60 + 15) s = 5 minutes.
constexpr int kAttempts = 4;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the system hands out now; the server binds it a moment later, so a start that
// finds it taken meanwhile is tried again on another.
std::uint16_t FreePort() {
  // Binding to port 0 makes the system choose an unused port, and getsockname reads the choice
  // back. A result of 0 means failure, which the constructor counts as a lost attempt.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address = Loopback(0);
  std::uint16_t port = 0;
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(s);
  return port;
}

// Makes a real connection and drops it without sending a byte, so the server sees at least one
// empty connection before the test's own.
bool Accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address = Loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

// A small file of /proc whole; what could be read of it when the read fails (its process
// ended meanwhile).
std::string ReadProcFile(const std::string& path) {
  // Stays empty when the file cannot be opened, which the caller treats like a process that is
  // gone.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Whether a process of the group `group` listens on `port`: between the free port's choice
// and the server's bind another program may take the port, and it would answer Accepts too.
bool ListenedByGroup(pid_t group, std::uint16_t port) {
  // Works in two steps: collect the names of the sockets listening on the port, then look for a
  // process of the group that has one of them open. The IPv6 table is read too, because a server
  // may listen through an IPv6 socket that also takes IPv4.
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream rows(table);
    std::string row;
    // The first line holds the column headings.
    std::getline(rows, row);
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field, counted by blanks. In the row "0: 0100007F:1F90
      // 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 12345" the local port is
      // hexadecimal 1F90, which is 8080, and the name kept is "socket:[12345]", the text a
      // descriptor's link in /proc shows.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  bool found = false;
  using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;
  // The deleter closes the folder on every way out of the function.
  const Folder processes(::opendir("/proc"), &::closedir);
  if (!processes) return false;
  while (const dirent* entry = ::readdir(processes.get())) {
    if (found) break;
    // Process folders are named by their number; the other entries of /proc are skipped.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    // A process may end while it is looked at: its files then fail to read (ESRCH), which a
    // stream would throw for.
    const std::string stat = ReadProcFile(folder + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one: "42 (a) b) S 1 40" gives state S, parent 1 and group 40.
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos) continue;
    std::istringstream after(stat.substr(name + 1));
    std::string state;
    long parent = 0, processGroup = 0;
    after >> state >> parent >> processGroup;
    // The whole group is searched, not just its leader, since a forked worker may be the one
    // holding the socket.
    if (processGroup != group) continue;
    const Folder files(::opendir((folder + "/fd").c_str()), &::closedir);
    // The descriptors of a process that has ended, or that belongs to another user, cannot be
    // listed.
    if (!files) continue;
    while (const dirent* file = ::readdir(files.get())) {
      char target[64] = {};
      const std::string link = folder + "/fd/" + file->d_name;
      // readlink adds no terminating zero, so the returned length bounds the text. It fails for
      // "." and "..", and a longer target is cut at 63 bytes, which is still more than a socket
      // name needs.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length > 0 && sockets.count(std::string(target, static_cast<std::size_t>(length)))) {
        found = true;
        break;
      }
    }
  }
  return found;
}

}  // namespace

// A variable that is set but empty counts as not set.
bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

// Returns an empty string when everything needed is there, otherwise one sentence saying what is
// missing. The programs are checked before the probe, which may run one of them.
std::string MissingFor(const ServerSetup& setup) {
  for (const auto& program : setup.needs) {
    if (::access(program.c_str(), X_OK) != 0) {
      return setup.name + ": " + program + " is not installed (scripts/setup installs it)";
    }
  }
  if (!setup.probe.empty()) {
    // The probe goes through the shell and only its exit status counts, so its output is thrown
    // away.
    const std::string command = setup.probe + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      return setup.name + ": '" + setup.probe + "' failed: a package it needs is missing (scripts/setup installs it)";
    }
  }
  return {};
}

RealServer::RealServer(ServerSetup setup) : setup_(std::move(setup)), folder_("qv-" + setup_.name) {
  for (int attempt = 0; attempt < kAttempts && !started_; ++attempt) {
    const std::uint16_t port = FreePort();
    if (port == 0) continue;
    if (Launch(port) && WaitAccepting()) {
      port_ = port;
      started_ = true;
      error_.clear();
    } else {
      // `started_` is still false here, so Stop clears up the failed attempt without failing the
      // test.
      Stop();
    }
  }
  // Launch and WaitAccepting set `error_` when they fail, so it is empty here only if no attempt
  // got a port.
  if (!started_ && error_.empty()) error_ = setup_.name + " did not start";
}

RealServer::~RealServer() {
  // Stopping comes first, so that the log includes what the server writes while it ends, and a
  // failure reported by Stop itself also gets the log printed.
  Stop();
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- " << setup_.name << " (port " << port_ << ") said ----\n" << Log() << "---- end of "
              << setup_.name << " ----\n";
  }
}

// A file that is missing or empty gives an empty string.
std::string RealServer::ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The server's own output comes first, then each extra log that exists under a heading with its
// name.
std::string RealServer::Log() const {
  std::string out = RealServer::ReadText(folder_.path() / "output.log");
  for (const auto& name : setup_.extraLogs) {
    const auto path = folder_.path() / name;
    if (std::filesystem::exists(path)) out += "-- " + name + " --\n" + RealServer::ReadText(path);
  }
  return out;
}

// True means only that the process was created; whether it serves is for WaitAccepting to find
// out, using the `pid_` and `port_` set here.
bool RealServer::Launch(std::uint16_t port) {
  std::vector<std::string> args;
  try {
    args = setup_.prepare(folder_.path(), port);
  } catch (const std::exception& e) {
    // `prepare` throws when it cannot write a file; the message is kept for the caller and the
    // attempt is given up.
    error_ = setup_.name + ": configuration not written: " + e.what();
    return false;
  }
  if (args.empty()) {
    error_ = setup_.name + ": no command line";
    return false;
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
  // has returned. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = (folder_.path() / "output.log").string();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier attempts, which may explain why they failed.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_init(&attributes);
  // A group of its own, so that stopping it reaches the workers it forks.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group numbered like the child. That is why `pid_` serves as the group in
  // ListenedByGroup and `-pid_` reaches the whole group in Stop.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals blocked in the calling thread; with SIGTERM
  // among them it would not react to Stop.
  posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = -1;
  // The program is taken as a path, with no search along PATH. The error number is the return
  // value, not errno.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error_ = setup_.name + ": cannot start " + args[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  port_ = port;
  return true;
}

// Polls until one of four things happens: the child ends, the right process answers, a foreign
// process answers, or the time runs out. All but the second set `error_` and return false.
bool RealServer::WaitAccepting() {
  const auto deadline = Clock::now() + kStartLimit;
  auto pause = std::chrono::milliseconds(5);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its number may be given to another process, so it must not
      // be signalled or waited for again.
      pid_ = -1;
      std::ostringstream why;
      why << setup_.name << " ended before accepting on port " << port_ << " (";
      if (WIFEXITED(status)) why << "exit " << WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) why << "signal " << WTERMSIG(status);
      why << ")";
      error_ = why.str();
      return false;
    }
    if (Accepts(port_)) {
      if (ListenedByGroup(pid_, port_)) return true;
      // Another program took the port meanwhile: the server cannot bind it, and the next
      // attempt takes another.
      error_ = setup_.name + ": port " + std::to_string(port_) + " was taken by another program";
      return false;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 5, 10, 20, 40, 80 and then 100 ms, which finds a quick server early without
    // spinning on a slow one.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  error_ = setup_.name + " did not accept on port " + std::to_string(port_) + " in time";
  return false;
}

// Does nothing when no child is left, so a second call is harmless. Otherwise it asks the group to
// end, polls for the leader, kills what remains and only then judges how the server ended.
void RealServer::Stop() {
  if (pid_ <= 0) return;
  int status = -1;
  // Looks before sending the signal, to tell a server that ended by itself from one that ended
  // because it was asked to.
  const bool endedBefore = ::waitpid(pid_, &status, WNOHANG) == pid_;
  if (!endedBefore) ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopLimit;
  bool ended = endedBefore;
  while (!ended && Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whatever of the group is left (workers that outlived their master, a hung server).
  ::kill(-pid_, SIGKILL);
  // After SIGKILL the leader ends without its consent, so this wait has no limit; it also keeps a
  // zombie from staying behind.
  if (!ended) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // A server that served the test must have lived until it was stopped, and ended as asked: a
  // crash, or a sanitizer's status (the Python bridge's), fails the test.
  if (!started_) return;
  if (endedBefore) {
    ADD_FAILURE() << setup_.name << " ended before the test stopped it: " << EndedCleanly(status).message();
  } else if (ended) {
    EXPECT_TRUE(EndedCleanly(status, SIGTERM)) << setup_.name << ", stopped with SIGTERM";
  }
}

// ---------------------------------------------------------------------------------------
// The servers

namespace {

// Replaces an existing file, as a retry in the same folder needs. Launch turns the exception into
// `error_`.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The folder holding the Python peer script: the build may set it, otherwise it is the working
// directory.
std::string SourceFolder() {
#ifdef QV_TESTKIT_PEERS_DIR
  return QV_TESTKIT_PEERS_DIR;
#else
  return ".";
#endif
}

// The interpreter of the distribution, which has the packaged modules; a python3 first on
// PATH may be another one.
constexpr char kPython[] = "/usr/bin/python3";

}  // namespace

// The lambda takes copies of the arguments, because it runs after this function has returned, and
// again with another port for each retry.
ServerSetup TinyproxySetup(std::optional<Login> login, std::optional<std::uint16_t> connectPort) {
  ServerSetup setup;
  setup.name = "tinyproxy";
  setup.needs = {"/usr/bin/tinyproxy"};
  setup.prepare = [login, connectPort](const std::filesystem::path& folder, std::uint16_t port) {
    std::ostringstream conf;
    conf << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 120\n"
         << "MaxClients 64\n"
         << "LogLevel Info\n"
         << "DisableViaHeader Yes\n";
    if (login) conf << "BasicAuth " << login->user << " " << login->password << "\n";
    // Limits CONNECT to this one port; without such a line tinyproxy allows it to any port.
    if (connectPort) conf << "ConnectPort " << *connectPort << "\n";
    WriteText(folder / "tinyproxy.conf", conf.str());
    // "-d" keeps tinyproxy in the foreground. If it went to the background, the spawned process
    // would end and WaitAccepting would take that for a failed start.
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").string()};
  };
  return setup;
}

// Needs no file: everything is passed on the command line, and without a login the proxy asks for
// none.
ServerSetup MicrosocksSetup(std::optional<Login> login) {
  ServerSetup setup;
  setup.name = "microsocks";
  setup.needs = {"/usr/bin/microsocks"};
  setup.prepare = [login](const std::filesystem::path&, std::uint16_t port) {
    std::vector<std::string> args{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (login) {
      args.insert(args.end(), {"-u", login->user, "-P", login->password});
    }
    return args;
  };
  return setup;
}

ServerSetup NginxTlsSetup(std::filesystem::path root, std::filesystem::path certPem, std::filesystem::path keyPem) {
  ServerSetup setup;
  setup.name = "nginx";
  setup.needs = {"/usr/sbin/nginx"};
  setup.extraLogs = {"error.log", "access.log"};
  setup.prepare = [root, certPem, keyPem](const std::filesystem::path& folder, std::uint16_t port) {
    // nginx creates the last folder of each temp path itself, but not the one above it.
    std::filesystem::create_directories(folder / "temp");
    const std::string f = folder.string();
    std::ostringstream conf;
    // Keeps the master as the spawned child, so that its process number and exit status are the
    // ones being watched.
    conf << "daemon off;\n"
         << "master_process on;\n"
         << "worker_processes 1;\n"
         << "pid " << f << "/nginx.pid;\n"
         << "error_log " << f << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log " << f << "/access.log;\n"
         << "  client_body_temp_path " << f << "/temp/body;\n"
         << "  proxy_temp_path " << f << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << f << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << f << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << f << "/temp/scgi;\n"
         << "  types { application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl;\n"
         << "    server_name localhost;\n"
         << "    ssl_certificate " << certPem.string() << ";\n"
         << "    ssl_certificate_key " << keyPem.string() << ";\n"
         << "    root " << root.string() << ";\n"
         // The file servers' download over WinInet is a POST with an empty body; nginx
         // serves files to GET only, so a refused POST under /serv/ is served as the GET.
         << "    location /serv/ { error_page 405 = $uri; }\n"
         << "  }\n"
         << "}\n";
    WriteText(folder / "nginx.conf", conf.str());
    // As root, nginx would hand its workers to the user "nobody", who may not read the
    // test's folders; the user running the test keeps them.
    if (::geteuid() == 0) {
      // The directive belongs outside every block, so it goes in front, and the file just written
      // is replaced.
      std::string text = conf.str();
      text.insert(0, "user root;\n");
      WriteText(folder / "nginx.conf", text);
    }
    // "-e" names the log for the time before the configuration is read; otherwise nginx would try
    // its built-in path, which an ordinary user may not be able to write.
    return std::vector<std::string>{"/usr/sbin/nginx", "-p", f, "-c", (folder / "nginx.conf").string(), "-e",
                                    f + "/error.log"};
  };
  return setup;
}

ServerSetup WebSocketBridgeSetup(BridgeOptions options) {
  ServerSetup setup;
  setup.name = "websockets-bridge";
  setup.needs = {kPython};
  // The interpreter alone is not enough: this fails when the module cannot be imported, and
  // MissingFor reports it.
  setup.probe = std::string(kPython) + " -c 'import websockets'";
  setup.prepare = [options](const std::filesystem::path&, std::uint16_t port) {
    std::vector<std::string> args{kPython, SourceFolder() + "/ws_bridge.py", "--port", std::to_string(port),
                                  "--target-port", std::to_string(options.targetPort), "--close-code",
                                  std::to_string(options.closeCode)};
    // With an interval of 0 both options are left out, so `pongTimeout` has no effect on its own.
    if (options.pingInterval > 0) {
      args.insert(args.end(), {"--ping-interval", std::to_string(options.pingInterval), "--pong-timeout",
                               std::to_string(options.pongTimeout)});
    }
    if (options.fragment > 0) args.insert(args.end(), {"--fragment", std::to_string(options.fragment)});
    // TLS needs both files; with only one of them the bridge is started without either option.
    if (options.certPem && options.keyPem) {
      args.insert(args.end(), {"--cert", options.certPem->string(), "--key", options.keyPem->string()});
    }
    return args;
  };
  return setup;
}

}  // namespace testkit
