/*
 * Holds what the WinInet handles share: the table from HINTERNET to object, status callbacks, the
 * common libcurl state and the translation of libcurl errors. Register stores an object under its
 * own address, Lookup hands out a shared reference, and Close removes an object with its
 * descendants and then cancels them. A handle is valid while it is in the table, but references
 * from Lookup and from a child's parent_ keep the object alive after that. The lock on the table
 * is released before Cancel or a callback runs.
 */
#include "handles.h"

#include <openssl/x509_vfy.h>

#include <array>
#include <cstring>
#include <unordered_map>

namespace wininet_impl {

Handle::Handle(Kind kind, std::shared_ptr<Handle> parent, DWORD_PTR context)
    : context(context), kind_(kind), parent_(std::move(parent)) {
  // A new handle starts with the status callback of the handle it was opened from.
  if (parent_) callback.store(parent_->callback.load());
}

// The walk starts at the parent, so a handle is not under itself.
bool Handle::IsUnder(const Handle* ancestor) const {
  for (const Handle* h = parent_.get(); h; h = h->parent_.get()) {
    if (h == ancestor) return true;
  }
  return false;
}

void Handle::Notify(DWORD status, void* info, DWORD infoLength) {
  // Loaded once, so that a change from another thread cannot swap the pointer between the test and
  // the call.
  INTERNET_STATUS_CALLBACK cb = callback.load();
  if (!cb || cb == INTERNET_INVALID_STATUS_CALLBACK || context == 0) return;
  cb(this, context, status, info, infoLength);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so the result does not depend on the locale: Content-Type equals
    // content-type.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::mutex tableLock;
std::unordered_map<HINTERNET, std::shared_ptr<Handle>>& Table() {
  // Never destroyed, so calls during static destruction still find a table.
  static auto* table = new std::unordered_map<HINTERNET, std::shared_ptr<Handle>>();
  return *table;
}

}  // namespace

HINTERNET Register(std::shared_ptr<Handle> handle) {
  // Taken before the move below empties the pointer. The table keeps the object alive, so its
  // address cannot be reused while it is a key.
  HINTERNET key = handle.get();
  std::lock_guard<std::mutex> lock(tableLock);
  Table()[key] = std::move(handle);
  return key;
}

std::shared_ptr<Handle> Lookup(HINTERNET handle) {
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(tableLock);
  auto it = Table().find(handle);
  return it == Table().end() ? nullptr : it->second;
}

bool Close(HINTERNET handle) {
  // Closing a handle closes everything opened under it as well, and wakes every call
  // blocked on any of them. The objects live on until those calls have returned.
  std::vector<std::shared_ptr<Handle>> closing;
  {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = Table().find(handle);
    if (it == Table().end()) return false;
    // Stays valid after the erase because closing holds a reference.
    Handle* root = it->second.get();
    closing.push_back(it->second);
    Table().erase(it);
    for (auto child = Table().begin(); child != Table().end();) {
      if (child->second->IsUnder(root)) {
        closing.push_back(child->second);
        child = Table().erase(child);
      } else {
        ++child;
      }
    }
  }
  // Run without tableLock, which is not recursive: a callback that calls Lookup or Close would
  // otherwise block itself.
  for (auto& h : closing) h->Cancel();
  // Only the handle passed in is reported, not the ones closed with it; front is that handle
  // because it was pushed first.
  closing.front()->Notify(INTERNET_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
  return true;
}

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// One mutex per kind of shared data, indexed by libcurl's curl_lock_data value.
std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

// The access kind is ignored, so readers exclude each other too.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

}  // namespace

CURLSH* Share() {
  static CURLSH* share = [] {
    // Global set-up must come before the share is made; the static initializer runs this once even
    // when several threads arrive together.
    EnsureCurlInit();
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

DWORD MapCurlError(CURLcode code, CURL* easy, const char* message) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SEND_ERROR:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // libcurl checks the host name itself after OpenSSL accepted the chain, and says
      // so only in its message.
      if (message && (std::strstr(message, "subject name") || std::strstr(message, "host name")))
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
      // Starts at OK, so a null easy handle ends in the host-name error below.
      long verify = X509_V_OK;
      if (easy) curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      switch (verify) {
        // An accepted chain leaves the host name as the reason for the failed check.
        case X509_V_OK:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
          return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        case X509_V_ERR_CERT_REVOKED:
          return ERROR_INTERNET_SEC_CERT_REVOKED;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
          return ERROR_INTERNET_INVALID_CA;
        default:
          return ERROR_INTERNET_SEC_CERT_ERRORS;
      }
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

}  // namespace wininet_impl
