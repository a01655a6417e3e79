#include <strings.h>

#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtReading.h"

namespace webhall {
namespace {

int ReadWorkLogOperation(XmlNode* root, WEBPS_WorkLog_OperateRes* record, int operation) {
  if (!root || !record) return 0;
  record->operation = operation;
  ReadWide(root, "return", record->ret);
  record->id = ReadInt64(root, "id");
  return 1;
}

}  // namespace

int ParseWorkLog_Add(XmlNode* root, WEBPS_WorkLog_OperateRes* record) { return ReadWorkLogOperation(root, record, 1); }
int ParseWorkLog_EditSegment(XmlNode* root, WEBPS_WorkLog_OperateRes* record) {
  return ReadWorkLogOperation(root, record, 2);
}
int ParseWorkLog_DelAttachment(XmlNode* root, WEBPS_WorkLog_OperateRes* record) {
  return ReadWorkLogOperation(root, record, 3);
}

int ParseTDList_OperatRes(XmlNode* root, WEBPS_TDList_OperatRes* record) {
  if (!root || !record) return 0;
  static const char* const kActions[] = {"addTdlist", "editTdlist", "updateTdlistStatus", "updateTdlistLabel",
                                         "deleteTdlist", "transferTdlist"};
  ReadWide(root, "return", record->ret);
  if (const char* action = ChildText(root, "action")) {
    for (int i = 0; i < 6; ++i)
      if (strcasecmp(action, kActions[i]) == 0) record->operation = i + 1;
  }
  record->id = ReadInt64(root, "id");
  return 1;
}

}  // namespace webhall
