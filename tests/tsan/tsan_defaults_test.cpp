// What the suppressions that every ThreadSanitizer program carries (tests/TsanDefaults.cpp)
// hide, and what they must still let through. Each case runs in a child process of this
// program with its reports sent to its output, which the test reads: a report there is the
// thing asserted on, and never reaches the run's own report files.
//
//   scripts/isolated build-tsan/bin/tsan_defaults_tests
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kCaseVariable[] = "QV_TSAN_CASE";

// Spins on a flag that orders nothing for the sanitizer, so that the second thread's work
// comes after the first's in time while only what OpenSSL does orders the two, if anything.
void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_relaxed)) std::this_thread::yield();
}

// A resumed session's certificate chain: a connection copies it while it holds a reference,
// drops the reference, and another thread's drop of the last one frees it. Only libcrypto's
// reference count orders the copy before the free. A context's extra chain stands in for the
// session's: the same copy (OPENSSL_sk_dup) and free (OPENSSL_sk_free) under the same count.
void CopyBeforeLastFree() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  for (int i = 0; i < 3; ++i) SSL_CTX_add_extra_chain_cert(context, X509_new());
  SSL_CTX_up_ref(context);
  std::atomic<bool> released{false};
  std::thread connection([&] {
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get_extra_chain_certs_only(context, &chain);
    STACK_OF(X509)* copy = X509_chain_up_ref(chain);
    SSL_CTX_free(context);
    released.store(true, std::memory_order_relaxed);
    sk_X509_pop_free(copy, X509_free);
  });
  WaitFor(released);
  SSL_CTX_free(context);
  connection.join();
}

// A real race on a stack: one thread inserts (moving the entries) while another frees it,
// with nothing between them.
void InsertBesideFree() {
  std::array<X509*, 4> certificates{};
  for (X509*& certificate : certificates) certificate = X509_new();
  STACK_OF(X509)* stack = sk_X509_new_reserve(nullptr, static_cast<int>(certificates.size()));
  for (size_t i = 0; i + 1 < certificates.size(); ++i) sk_X509_push(stack, certificates[i]);
  std::atomic<bool> inserted{false};
  std::thread other([&] {
    sk_X509_insert(stack, certificates.back(), 0);
    inserted.store(true, std::memory_order_relaxed);
  });
  WaitFor(inserted);
  sk_X509_free(stack);
  other.join();
  for (X509* certificate : certificates) X509_free(certificate);
}

struct Case {
  const char* name;
  void (*run)();
  bool reported;
  std::vector<std::string> frames;  // named in the report when it is one
};

const Case kCases[] = {
    {"copy_before_last_free", CopyBeforeLastFree, false, {}},
    {"insert_beside_free", InsertBesideFree, true, {"OPENSSL_sk_free", "OPENSSL_sk_insert"}},
};

struct ChildResult {
  int status = -1;
  std::string output;
};

ChildResult RunCase(const std::string& name) {
  ChildResult result;
  std::array<char, 4096> self{};
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return result;
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "TSAN_OPTIONS=", 13) != 0) variables.emplace_back(*entry);
  }
  const char* options = std::getenv("TSAN_OPTIONS");
  // Later options win: the report goes to the output read here, not to the run's files.
  variables.push_back(std::string("TSAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                      "log_path=stderr:exitcode=66");
  variables.push_back(std::string(kCaseVariable) + "=" + name);
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string filter = "--gtest_filter=TsanDefaultsChild.Run";
  std::array<char*, 3> argv{self.data(), filter.data(), nullptr};

  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.data(), &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  if (spawned == 0) {
    std::array<char, 4096> buffer;
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer.data(), buffer.size())) > 0) result.output.append(buffer.data(), got);
    waitpid(child, &result.status, 0);
  }
  close(pipeEnds[0]);
  return result;
}

}  // namespace

// The child's side: runs the case its parent named, and nothing when started by the run.
TEST(TsanDefaultsChild, Run) {
  const char* name = std::getenv(kCaseVariable);
  if (!name) GTEST_SKIP() << "runs only as a child of the TsanDefaults tests";
  for (const Case& one : kCases) {
    if (name == std::string(one.name)) return one.run();
  }
  FAIL() << "no case " << name;
}

TEST(TsanDefaults, ReportsWhatIsRaceAndNotWhatOpenSslOrders) {
  for (const Case& one : kCases) {
    SCOPED_TRACE(one.name);
    const ChildResult child = RunCase(one.name);
    ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
    const bool reported = child.output.find("WARNING: ThreadSanitizer: data race") != std::string::npos;
    EXPECT_EQ(reported, one.reported) << child.output;
    EXPECT_EQ(WEXITSTATUS(child.status), one.reported ? 66 : 0) << child.output;
    for (const std::string& frame : one.frames) EXPECT_NE(child.output.find(frame), std::string::npos) << frame;
  }
}
