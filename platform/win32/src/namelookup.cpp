/*
 * Turns a host name into IPv4 address texts without letting a slow resolver hold the caller past
 * its time limit. LookUpIPv4All answers a numeric address itself and hands other names to a
 * thread, which fills a shared record while the caller waits on it in slices. An empty list stands
 * for a failed, late or abandoned look-up alike; LookUpIPv4 keeps just the first address.
 */
#include "win32/namelookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "win32/joiner.h"

namespace {

std::vector<std::string> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, as getaddrinfo would otherwise list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::vector<std::string> addresses;
  char text[INET_ADDRSTRLEN] = {};
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

// Null: the system's.
std::atomic<qv::NameResolver> g_resolver{nullptr};

// How often a wait asks whether its caller gave up the look-up.
constexpr std::chrono::milliseconds kAbandonPoll{20};

}  // namespace

namespace qv {

void SetNameResolver(NameResolver resolver) { g_resolver = resolver; }

std::vector<std::string> LookUpIPv4All(const std::string& host, std::chrono::milliseconds bound,
                                       const std::function<bool()>& abandoned) {
  if (host.empty()) return {};
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return {host};
  if (abandoned && abandoned()) return {};
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::string> addresses;
  };
  // Shared with the thread, since getaddrinfo cannot be cancelled and may finish after this call
  // has returned.
  auto lookup = std::make_shared<Lookup>();
  const NameResolver resolve = g_resolver.load();
  const bool started = StartJoinedThread([lookup, resolve, host] {
    std::vector<std::string> addresses;
    if (!resolve) {
      addresses = SystemResolve(host);
    } else if (std::string address = resolve(host); !address.empty()) {
      addresses.push_back(std::move(address));
    }
    {
      std::lock_guard<std::mutex> hold(lookup->mutex);
      lookup->addresses = std::move(addresses);
      lookup->finished = true;
    }
    lookup->done.notify_all();
  });
  // No thread for it: an unbounded wait here would be worse than no address.
  if (!started) return {};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> hold(lookup->mutex);
  while (!lookup->finished) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    // With a bound of 50 ms and an abandoned callback the waits are about 20, 20 and 10 ms;
    // without a callback one wait covers the whole bound.
    const auto slice = abandoned ? std::min<std::chrono::steady_clock::duration>(kAbandonPoll, deadline - now)
                                 : deadline - now;
    lookup->done.wait_for(hold, slice, [&] { return lookup->finished; });
    if (!lookup->finished && abandoned) {
      // The caller's callback runs unlocked, so the thread can publish its result meanwhile; the
      // loop condition sees it after relocking.
      hold.unlock();
      const bool stop = abandoned();
      hold.lock();
      if (stop) return {};
    }
  }
  return lookup->addresses;
}

std::string LookUpIPv4(const std::string& host, std::chrono::milliseconds bound,
                       const std::function<bool()>& abandoned) {
  std::vector<std::string> addresses = LookUpIPv4All(host, bound, abandoned);
  return addresses.empty() ? std::string() : std::move(addresses.front());
}

}  // namespace qv
