// KeldaService's readers of the token service's answers: the token grant, the password
// log-in, the QR code's creation and polling, and the error code of a failed exchange, each
// over the same answer. Every company account a result lists was an object in the answer.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "KeldaObjects.h"
#include "KeldaRequest.h"
#include "fuzz/FuzzCheck.h"

using namespace kelda;

namespace {

// How many company accounts the answer can give at most.
int ListedAccounts(const Json::Value& root) {
  const Json::Value& accounts = Member(Member(root, "getSubAccountsResponse"), "subAccounts");
  return accounts.isArray() ? static_cast<int>(accounts.size()) : 0;
}

template <class Result>
void CheckAccounts(Result* result, int listed) {
  const int count = result->GetCorpAccountCount();
  FUZZ_CHECK(count >= 0 && count <= listed);
  for (int i = 0; i < count; ++i) FUZZ_CHECK(result->GetCorpAccount(i) != nullptr);
  FUZZ_CHECK(result->GetCorpAccount(count) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The exchange hands the answer over NUL-terminated.
  const std::string answer(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  if (!ParseAnswer(answer.c_str(), &root)) return 0;
  FUZZ_CHECK(root.isObject() || root.isNull());
  const int listed = ListedAccounts(root);

  auto* grant = new CAuthTokenResult;
  ReadAuthTokenAnswer(root, grant);
  CheckAccounts(grant, listed);
  grant->Release();

  auto* verify = new CVerifyAccountResult;
  ReadVerifyAccountAnswer(root, verify);
  CheckAccounts(verify, listed);
  verify->Release();

  auto* created = new CCreateQRResult;
  ReadCreateQRAnswer(root, created);
  created->Release();

  auto* polled = new CPollingLoginQRResult;
  ReadPollingQRAnswer(root, polled);
  polled->Release();

  // A failed exchange's answer: its error code, when it has one.
  const Json::Value& error = Member(root, "error");
  if (IsObjectOrNull(error)) JsonValueInt(Member(error, "code"));
  return 0;
}
