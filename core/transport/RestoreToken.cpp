/*
 * Keeps one process-wide token string behind a mutex that setting, copying out and freeing each
 * hold.
 */
#include "core/transport/RestoreToken.h"

#include <mutex>

namespace wirelane {
namespace {
std::mutex& TokenMutex() {
  // Never deleted, so calls during static destruction still find it.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string& Token() {
  static auto* token = new std::string;
  return *token;
}
}  // namespace

void NWO_SetRestoreSessionToken(const char* token) {
  std::lock_guard<std::mutex> lock(TokenMutex());
  Token() = token ? token : "";
}

std::string NWO_GetRestoreSessionToken() {
  std::lock_guard<std::mutex> lock(TokenMutex());
  return Token();
}

void NWO_FreeRestoreSessionToken() {
  std::lock_guard<std::mutex> lock(TokenMutex());
  Token().clear();
  // clear() alone keeps the capacity; this asks to release it.
  Token().shrink_to_fit();
}

}  // namespace wirelane
