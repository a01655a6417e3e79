/*
 * Keeps service URLs, remembered host addresses and three switches in one process-wide store
 * behind a mutex. The exported functions and the C++ interface reach it through Store::With, which
 * reads the default INI file before the first access, or through Store::Replace, which swaps the
 * whole content and rules out that first read. Lookups copy what they need while the lock is held
 * and fill the caller's buffer or block after it is released.
 */
#include "urlatlas/urlatlas.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "basewell/buffers.h"
#include "heapwell/heapwell.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace urlatlas {

namespace {

// One character is kept for the terminating zero: 512 / 2 - 1 = 255 for a name, and 2048 / 2 - 1 =
// 1023 for a URL.
constexpr size_t kMaxName = sizeof(ADDRA_WebservoEntry::name) / sizeof(WCHAR) - 1;
constexpr size_t kMaxUrl = sizeof(ADDRA_WebservoEntry::url) / sizeof(WCHAR) - 1;

// Service names and host names compare without regard to (ASCII) case.
std::u16string Key(std::u16string_view text) {
  // Both the code that stores and the code that looks up must pass names through here, or entries
  // are not found. Letters outside A to Z stay as they are.
  std::u16string key(text);
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return key;
}

struct Service {
  std::u16string name;  // as configured
  std::vector<std::u16string> urls;
};

// The defaults are also the state after Reset and the state when no default file can be read:
// nothing configured, switches off, ready.
struct Content {
  std::map<std::u16string, Service> services;
  std::map<std::u16string, std::u16string> addresses;
  bool useIpConnect = false;
  bool useHttpDns = false;
  bool ready = true;
};

// An empty URL list passes, so a service can be stored without URLs; lookups then treat it like an
// unknown one.
bool Fits(const std::u16string& name, const std::vector<std::u16string>& urls) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (const auto& url : urls)
    if (url.empty() || url.size() > kMaxUrl) return false;
  return true;
}

std::vector<std::u16string> SplitUrls(const std::string& value) {
  std::vector<std::u16string> urls;
  std::istringstream words(value);
  for (std::string url; words >> url;) urls.push_back(qv::Utf8ToUtf16(url));
  return urls;
}

bool ReadSwitch(const boost::property_tree::ptree& section, const char* key, bool fallback) {
  // The zero separator makes the key one plain name; the default separator would split it at dots.
  const auto value = section.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '\0'));
  if (!value) return fallback;
  // The comparison is exact: "True" or "2" reads as off. The fallback serves a missing key only.
  return *value == "1" || *value == "true" || *value == "yes" || *value == "on";
}

std::optional<Content> ParseFile(const std::string& path) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ini_parser_error&) {
    // Covers an unreadable file as well as bad syntax, including a key repeated within a section.
    return std::nullopt;
  }
  Content content;
  // Keys may hold dots (host names), so sections are walked rather than looked up by path.
  for (const auto& [section, entries] : tree) {
    if (section == "services") {
      for (const auto& [name, value] : entries) {
        const std::u16string wideName = qv::Utf8ToUtf16(name);
        auto urls = SplitUrls(value.data());
        // A single unfit service rejects the whole file, so no partly read content reaches the
        // store.
        if (!Fits(wideName, urls)) return std::nullopt;
        // Names differing only in case share a key, and the later one replaces the earlier, URLs
        // and all.
        content.services[Key(wideName)] = Service{wideName, std::move(urls)};
      }
    } else if (section == "dns") {
      for (const auto& [host, value] : entries)
        if (!value.data().empty()) content.addresses[Key(qv::Utf8ToUtf16(host))] = qv::Utf8ToUtf16(value.data());
    } else if (section == "switches") {
      content.useIpConnect = ReadSwitch(entries, "use_ip_connect", false);
      content.useHttpDns = ReadSwitch(entries, "use_http_dns", false);
      content.ready = ReadSwitch(entries, "ready", true);
    }
  }
  return content;
}

std::string DefaultFile() { return qv::JoinPath(qv::ApplicationFolder(), "urlatlas.ini"); }

class Store {
 public:
  template <typename Body>
  auto With(Body&& body) {
    // Held while body runs, so body must not call With or Replace again: the mutex is not
    // recursive. The plain auto return type hands results back by value, not as references into
    // the content.
    std::lock_guard<std::mutex> hold(lock_);
    if (!loaded_) {
      // Set before parsing, so a missing or broken file is tried only once and the default content
      // stays in use.
      loaded_ = true;
      if (auto content = ParseFile(DefaultFile())) content_ = std::move(*content);
    }
    return body(content_);
  }

  void Replace(Content content) {
    std::lock_guard<std::mutex> hold(lock_);
    // Keeps a later With from reading the default file over this content.
    loaded_ = true;
    content_ = std::move(content);
  }

 private:
  std::mutex lock_;
  bool loaded_ = false;
  Content content_;
};

Store& TheStore() {
  static Store store;
  return store;
}

// Empty answers fail too, so that callers see "nothing configured" in the result.
INT Copy(std::u16string_view text, WCHAR* out, INT chars) {
  return text.empty() ? basewell::Fail(out, chars) : basewell::CopyWhole(text, out, chars);
}

std::u16string FirstUrl(std::u16string_view name) {
  return TheStore().With([&](Content& content) {
    const auto found = content.services.find(Key(name));
    // Returns a copy, since another thread may replace the service once the lock is released.
    return found == content.services.end() || found->second.urls.empty() ? std::u16string()
                                                                          : found->second.urls.front();
  });
}

}  // namespace

void Reset() { TheStore().Replace(Content{}); }

bool LoadFile(const std::string& path) {
  auto content = ParseFile(path);
  if (!content) return false;
  // Parsing is finished before the store is touched, so a failed load changes nothing and the lock
  // is not held during file access.
  TheStore().Replace(std::move(*content));
  return true;
}

bool LoadDefaultFile() { return LoadFile(DefaultFile()); }

bool SetServiceUrls(const std::u16string& name, const std::vector<std::u16string>& urls) {
  if (!Fits(name, urls)) return false;
  TheStore().With([&](Content& content) {
    // The default file has been read by now, so this entry overrides the configured one and the
    // other services remain.
    content.services[Key(name)] = Service{name, urls};
    return 0;
  });
  return true;
}

void SetReady(bool ready) {
  TheStore().With([&](Content& content) {
    content.ready = ready;
    return 0;
  });
}

}  // namespace urlatlas

using namespace urlatlas;
using basewell::Guard;

extern "C" {

INT ADDRA_GetWebservoUrls(const WCHAR* name, ADDRA_WebservoEntry** entries, INT* count) {
  return Guard<INT>(1, [&] {
    // Cleared before any check, so every later return of 1 leaves a null block and a count of 0.
    if (entries) *entries = nullptr;
    if (count) *count = 0;
    if (!name || !entries || !count) return 1;
    // The service is copied out so that allocating and filling the block happen outside the lock.
    const Service service = TheStore().With([&](Content& content) {
      const auto found = content.services.find(Key(qv::WideView(name)));
      return found == content.services.end() ? Service{} : found->second;
    });
    if (service.urls.empty()) return 1;
    void* block = nullptr;
    const size_t size = service.urls.size() * sizeof(ADDRA_WebservoEntry);
    if (!PALA_MallocMemory2(&block, size, "urlatlas/Urlatlas.cpp", __LINE__, "ADDRA_GetWebservoUrls", "Urlatlas"))
      return 1;
    // The copies below write no terminators; these zeros supply them, and Fits has made sure that
    // at least one is left after each text.
    std::memset(block, 0, size);
    auto* list = static_cast<ADDRA_WebservoEntry*>(block);
    for (size_t i = 0; i < service.urls.size(); ++i) {
      std::memcpy(list[i].name, service.name.data(), service.name.size() * sizeof(WCHAR));
      std::memcpy(list[i].url, service.urls[i].data(), service.urls[i].size() * sizeof(WCHAR));
    }
    *entries = list;
    *count = static_cast<INT>(service.urls.size());
    return 0;
  });
}

INT ADDRA_GetWebservoUrl(const WCHAR* name, WCHAR* out, INT chars) {
  // A null name becomes the empty text and so fails in Copy just as an unknown service does.
  return Guard<INT>(1, [&] { return Copy(name ? FirstUrl(qv::WideView(name)) : std::u16string(), out, chars); });
}

INT ADDRA_GetMgtSiteUrl(WCHAR* out, INT chars) {
  return Guard<INT>(1, [&] { return Copy(FirstUrl(u"mgt_site"), out, chars); });
}

INT ADDRA_GetWebLoginUrl(WCHAR* out, INT chars) {
  return Guard<INT>(1, [&] { return Copy(FirstUrl(u"web_login"), out, chars); });
}

INT ADDRA_GetWebLoginUrlForXP(WCHAR* out, INT chars) {
  return Guard<INT>(1, [&] { return Copy(FirstUrl(u"web_login_xp"), out, chars); });
}

INT ADDRA_GetMailUrl(WCHAR* out, INT chars) {
  return Guard<INT>(1, [&] { return Copy(FirstUrl(u"mail"), out, chars); });
}

INT ADDRA_GetIPByDomain(const WCHAR* domain, WCHAR* out, INT chars) {
  return Guard<INT>(1, [&] {
    if (!domain) return Copy(u"", out, chars);
    const std::u16string address = TheStore().With([&](Content& content) {
      const auto found = content.addresses.find(Key(qv::WideView(domain)));
      return found == content.addresses.end() ? std::u16string() : found->second;
    });
    return Copy(address, out, chars);
  });
}

INT ADDRA_SetDnsHostIP(const WCHAR* host, const WCHAR* address) {
  return Guard<INT>(1, [&] {
    if (!host || !*host) return 1;
    const std::u16string key = Key(qv::WideView(host));
    const std::u16string value(qv::WideView(address));
    TheStore().With([&](Content& content) {
      // Forgetting a host that was never stored also succeeds.
      if (value.empty())
        content.addresses.erase(key);
      else
        content.addresses[key] = value;
      return 0;
    });
    return 0;
  });
}

void ADDRA_SetUseIPConnect(INT flag) {
  Guard<int>(0, [&] {
    return TheStore().With([&](Content& content) {
      content.useIpConnect = flag != 0;
      return 0;
    });
  });
}

INT ADDRA_IsUseIPConnect() {
  return Guard<INT>(0, [] { return TheStore().With([](Content& content) { return content.useIpConnect ? 1 : 0; }); });
}

void ADDRA_SetUseHttpDNS(BYTE flag) {
  Guard<int>(0, [&] {
    return TheStore().With([&](Content& content) {
      content.useHttpDns = flag != 0;
      return 0;
    });
  });
}

INT ADDRA_IsUseHttpDNS() {
  return Guard<INT>(0, [] { return TheStore().With([](Content& content) { return content.useHttpDns ? 1 : 0; }); });
}

INT ADDRA_IsReadly() {
  // May itself trigger the first read of the file, whose "ready" switch then decides the answer.
  return Guard<INT>(0, [] { return TheStore().With([](Content& content) { return content.ready ? 1 : 0; }); });
}

}  // extern "C"
