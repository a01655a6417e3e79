// The answers of the e-mail requests: "code" is the mail service's failure code, reported in
// the output's status shifted by 200.
#include "AnswerParsers.h"

namespace webhall {
namespace {

bool ReadMailCode(HTTPS_Output* output, const std::string& key, const Json::Value& value) {
  if (key != "code") return false;
  const uint32_t code = JsonValueToUInt32(value);
  output->status = code != 0 ? static_cast<int>(code + 200) : 0;
  return true;
}

template <class T>
int ParseMailAnswer(HTTPS_Output* output, const Json::Value& root, T* (*make)(),
                    std::initializer_list<FieldRule> rules) {
  if (!output) return 1;
  T* record = make();
  if (!record) return 1;
  AttachResult(output, record);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (!ReadMailCode(output, key, value)) ReadField(record, rules, key, value);
  });
  return 0;
}

}  // namespace

int ParseHttpJsonEMailPermissions(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  HTTPS_EMail_Accounts* record = HTTPS_EMail_Accounts_New();
  if (!record) return 1;
  AttachResult(output, record);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (ReadMailCode(output, key, value)) return;
    if (key == "accounts") {
      ReadRecordArray(value, &record->accounts, &record->accountCount, HTTPS_EMail_Account_New,
                      [](HTTPS_EMail_Account* account, const Json::Value& v) {
                        ReadFields(account,
                                   {WH_FIELD(HTTPS_EMail_Account, "account", Text, account),
                                    WH_FIELD(HTTPS_EMail_Account, "pwd", Text, pwd),
                                    WH_FIELD(HTTPS_EMail_Account, "protocol", Text, protocol),
                                    WH_FIELD(HTTPS_EMail_Account, "addr", Text, addr),
                                    WH_FIELD(HTTPS_EMail_Account, "accountid", Text, accountid),
                                    WH_FIELD(HTTPS_EMail_Account, "port", UInt16, port),
                                    WH_FIELD(HTTPS_EMail_Account, "tls", UInt32, tls)},
                                   v);
                      }, true);
      return;
    }
    ReadField(record,
              {WH_FIELD(HTTPS_EMail_Accounts, "version", Text, version),
               WH_FIELD(HTTPS_EMail_Accounts, "query_interval", Int32, queryInterval),
               WH_FIELD(HTTPS_EMail_Accounts, "status_interval", Int32, statusInterval),
               WH_FIELD(HTTPS_EMail_Accounts, "retry_interval", Int32, retryInterval),
               WH_FIELD(HTTPS_EMail_Accounts, "token", Text, token),
               WH_FIELD(HTTPS_EMail_Accounts, "addr", Text, addr)},
              key, value);
  });
  return 0;
}

int ParseHttpJsonEMailNew(HTTPS_Output* output, const Json::Value& root) {
  return ParseMailAnswer<HTTPS_EMail_New_Back>(output, root, HTTPS_EMail_New_Back_New,
                                               {WH_FIELD(HTTPS_EMail_New_Back, "token", Text, token),
                                                WH_FIELD(HTTPS_EMail_New_Back, "addr", Text, addr),
                                                WH_FIELD(HTTPS_EMail_New_Back, "version", Text, version),
                                                WH_FIELD(HTTPS_EMail_New_Back, "retry_interval", Int32, retryInterval),
                                                WH_FIELD(HTTPS_EMail_New_Back, "config_change", Int32, configChange)});
}

int ParseHttpJsonEMailSyncStatus(HTTPS_Output* output, const Json::Value& root) {
  return ParseMailAnswer<HTTPS_EMail_SYNC_Status>(output, root, HTTPS_EMail_SYNC_Status_New,
                                                  {WH_FIELD(HTTPS_EMail_SYNC_Status, "token", Text, token),
                                                   WH_FIELD(HTTPS_EMail_SYNC_Status, "version", Text, version),
                                                   WH_FIELD(HTTPS_EMail_SYNC_Status, "addr", Text, addr),
                                                   WH_FIELD(HTTPS_EMail_SYNC_Status, "keep_recv", Int32, keepRecv)});
}

int ParseHttpJsonEMailFreePermissions(HTTPS_Output* output, const Json::Value& root) {
  return ParseMailAnswer<HTTPS_EMail_Free_Permissions>(output, root, HTTPS_EMail_Free_Permissions_New,
                                                       {WH_FIELD(HTTPS_EMail_Free_Permissions, "token", Text, token),
                                                        WH_FIELD(HTTPS_EMail_Free_Permissions, "addr", Text, addr)});
}

}  // namespace webhall
