// A host name's IPv4 address within a bound, for every library of the process: the system's
// resolver waits as long as the name server lets it, and a caller (a connect, a stop behind
// it) must not.
//
//   const std::string address = qv::LookUpIPv4("relay.example", std::chrono::seconds(5));
//   if (address.empty()) ...  // no address, or none in time
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv {

// How a host name becomes an IPv4 address ("" for none).
using NameResolver = std::string (*)(const std::string& host);

// Puts a resolver of the process in place of the system's (null: the system's again): for
// tests, whose names go to no name server. One for the whole process, whichever library
// looks a name up.
void SetNameResolver(NameResolver resolver);

// The first IPv4 address of `host`: itself when it is one, "" when it has none or when the
// answer did not come within `bound`. The resolver runs on a thread of its own, which runs
// only this library's code and the resolver's: one that does not answer is left to end by
// itself, holding nothing of the caller, and a library that asked may be unloaded meanwhile.
// `abandoned`, when given, is asked first and then every few milliseconds: once it answers
// true (a stop or a reset of the caller's), the wait ends at once with "".
std::string LookUpIPv4(const std::string& host, std::chrono::milliseconds bound,
                       const std::function<bool()>& abandoned = {});

// Every IPv4 address of `host` in the resolver's order (a resolver put in its place gives
// one), within the same bound and on the same terms: empty when none came in time.
std::vector<std::string> LookUpIPv4All(const std::string& host, std::chrono::milliseconds bound,
                                       const std::function<bool()>& abandoned = {});

}  // namespace qv
