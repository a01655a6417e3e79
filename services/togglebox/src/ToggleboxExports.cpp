/*
 * Exports the flag store to C callers: the calls run their bodies inside Guarded, and those that
 * need the store fetch it through CurrentStore. Startup creates it, Cleanup drops it, and in
 * between the setters change it and the flag queries read it. A setter or query with no store
 * records error code 1 and returns its failure value.
 */
#include <cstring>

#include "ToggleboxData.h"
#include "journo/journo.h"
#include "togglebox/togglebox.h"

namespace togglebox {
namespace {

constexpr int kMetrixFtEnable = 1;
constexpr int kUpdateUseNewStrategy = 2;
constexpr int kFtUsingCurl = 4;

bool Empty(const char* text) { return !text || !*text; }

// No exception leaves an export.
template <class Fn>
auto Guarded(decltype(std::declval<Fn>()()) failure, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    // The failure value has the body's own return type, so each export picks its own: -1 for most,
    // false for a flag, 0 for Cleanup.
    return failure;
  }
}

bool FlagValue(int id) {
  return Guarded(false, [id] {
    SetErrorStage(kStageStore);
    // This local reference keeps the store alive through the lookup even if another thread drops
    // it meanwhile.
    std::shared_ptr<CToggleboxData> store = CurrentStore();
    if (!store) {
      SetErrorCode(1);
      return false;
    }
    const std::string value = store->Lookup(id);
    // The comparison is exact: "", "0" and "false" are off, while "1", "true" and even "False" are
    // on.
    return !value.empty() && value != "false" && value != "0";
  });
}

}  // namespace
}  // namespace togglebox

using namespace togglebox;

extern "C" {

int __cdecl TOGGLEBOXA_Startup(const char* account, const char* company, const char* flagUrl,
                               const char* detentionUrl, const char* token) {
  return Guarded(-1, [&] {
    SetErrorStage(kStageStartup);
    if (Empty(account) || Empty(company)) {
      SetErrorCode(2);
      return -1;
    }
    std::shared_ptr<CToggleboxData> store = CurrentStore();
    // An existing store keeps its account and addresses; a repeated startup only brings a token or
    // asks for one.
    if (!store) {
      store = std::make_shared<CToggleboxData>(account, company, flagUrl, detentionUrl, token);
      SetCurrentStore(store);
    }
    if (!Empty(token)) {
      store->SetToken(token);
      store->Reload();
    } else {
      store->AskHostForToken();
    }
    return 0;
  });
}

int __cdecl TOGGLEBOXA_StartupWithoutAccount(const char* url) {
  // The "-1" texts pass the empty checks, and as a token "-1" leads to Reload instead of asking
  // the host.
  return TOGGLEBOXA_Startup("-1", "-1", url, url, "-1");
}

int __cdecl TOGGLEBOXA_SetAccount(const char* account, const char* company) {
  return Guarded(-1, [&] {
    SetErrorStage(kStageStore);
    std::shared_ptr<CToggleboxData> store = CurrentStore();
    if (!store) {
      SetErrorCode(1);
      return -1;
    }
    if (Empty(account) || Empty(company)) return -1;
    // An unchanged pair also ends here with -1, so nothing is reloaded.
    if (!store->SetAccount(account, company)) return -1;
    TOGGLEBOX_LOG("[%s] Set account: %s@%s", kLogName, account, company);
    store->Reload();
    return 0;
  });
}

int __cdecl TOGGLEBOXA_SetServerUrl(const char* flagUrl, const char* detentionUrl) {
  return Guarded(-1, [&] {
    SetErrorStage(kStageStore);
    std::shared_ptr<CToggleboxData> store = CurrentStore();
    if (!store)
      SetErrorCode(1);
    else
      store->SetServerUrls(flagUrl, detentionUrl);
    return -1;
  });
}

int __cdecl TOGGLEBOXA_Cleanup() {
  return Guarded(0, [] {
    if (std::shared_ptr<CToggleboxData> store = CurrentStore()) {
      store->Cleanup();
      SetCurrentStore(nullptr);
    }
    return 0;
  });
}

int __cdecl TOGGLEBOXA_GetErrorMsg(char* buffer, int length) {
  return Guarded(-1, [&] {
    if (!buffer || length <= 0) return -1;
    const std::string message = ErrorMessage();
    if (static_cast<size_t>(length) < message.size()) return -1;
    std::memcpy(buffer, message.data(), message.size());
    return 0;
  });
}

bool __cdecl TOGGLEBOXA_MetrixFtEnable() { return FlagValue(kMetrixFtEnable); }
bool __cdecl TOGGLEBOXA_UpdateUseNewStrategy() { return FlagValue(kUpdateUseNewStrategy); }
bool __cdecl TOGGLEBOXA_FTUsingCURL() { return FlagValue(kFtUsingCurl); }

}  // extern "C"
