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

#include "win32/joiner.h"

namespace {

std::string SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string address;
  char text[INET_ADDRSTRLEN] = {};
  for (const addrinfo* entry = found; entry && address.empty(); entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text)) address = text;
  }
  freeaddrinfo(found);
  return address;
}

std::atomic<qv::NameResolver> g_resolver{&SystemResolve};

// How often a wait asks whether its caller gave up the look-up.
constexpr std::chrono::milliseconds kAbandonPoll{20};

}  // namespace

namespace qv {

void SetNameResolver(NameResolver resolver) { g_resolver = resolver ? resolver : &SystemResolve; }

std::string LookUpIPv4(const std::string& host, std::chrono::milliseconds bound,
                       const std::function<bool()>& abandoned) {
  if (host.empty()) return {};
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return host;
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string address;
  };
  auto lookup = std::make_shared<Lookup>();
  const NameResolver resolve = g_resolver.load();
  const bool started = StartJoinedThread([lookup, resolve, host] {
    std::string address = resolve(host);
    {
      std::lock_guard<std::mutex> hold(lookup->mutex);
      lookup->address = std::move(address);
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
    const auto slice = abandoned ? std::min<std::chrono::steady_clock::duration>(kAbandonPoll, deadline - now)
                                 : deadline - now;
    lookup->done.wait_for(hold, slice, [&] { return lookup->finished; });
    if (!lookup->finished && abandoned) {
      hold.unlock();
      const bool stop = abandoned();
      hold.lock();
      if (stop) return {};
    }
  }
  return lookup->address;
}

}  // namespace qv
