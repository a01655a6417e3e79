#include <gtest/gtest.h>

#include "webhall/webhall.h"
#include "win32/module.h"

namespace {

// The names the main client binds, looked up in the library as it loads it.
TEST(WebhallExports, TheLibrariesExportTheNamesTheirCallersBind) {
  const struct {
    const WCHAR* library;
    std::vector<const char*> names;
  } libraries[] = {
      {u"Webhall.dll",
       {"HTTPA_Init_Mgt", "HTTPA_Release_Mgt", "HTTPA_SetRequestResultCallback_Mgt",
        "HTTPA_UnsetRequestResultCallback_Mgt", "HTTPA_IsRequesting", "HTTPA_StopRequest", "HTTPA_StopAllRequest",
        "HTTPA_WebLogin", "HTTPA_WebLogoff", "HTTPA_GetUrlConfig", "HTTPA_SetAdvertRequestInfo",
        "HTTPS_EMail_GetPermissions", "HTTPS_EMail_NotifyNewEmail", "HTTPS_EMail_SyncStatus",
        "HTTPS_EMail_FreePermissions", "HTTPS_EMail_SetToken", "HTTPS_EMail_TokenExist", "HTTPS_EMail_RemoveAllTask",
        "HTTPS_GetH5WebKeldaAuthInfo", "HTTPS_CreateKeldaHeadersInfo"}},
      {u"Rollcall.dll",
       {"HTTPA_AccountInit", "HTTPA_AccountRelease", "HTTPA_AccountSetRequestResultCallback",
        "HTTPA_AccountUnsetRequestResultCallback", "HTTPA_AccountIsRequesting", "HTTPA_AccountStopRequest",
        "HTTPA_AccountStopAllRequest", "HTTPA_AccountLogin", "HTTPS_AccountInvitationList",
        "HTTPS_AccountAgreeInvitation", "HTTPS_AccountAccountInfo", "HTTPS_AccountUpdateInfo",
        "HTTPS_AccountTakeToken"}},
  };
  for (const auto& library : libraries) {
    HMODULE module = LoadLibraryW(library.library);
    ASSERT_NE(nullptr, module);
    for (const char* name : library.names) EXPECT_NE(nullptr, GetProcAddress(module, name)) << name;
    // Internal classes stay inside.
    EXPECT_EQ(nullptr, GetProcAddress(module, "_ZN7webhall14CEMHttpRequest3RunEv"));
    FreeLibrary(module);
  }
}

TEST(WebhallExports, AdvertRequestInformationNeedsItsFirstText) {
  SAdvertRequestInfo* info = SAdvertRequestInfo_New();
  EXPECT_EQ(1, HTTPA_SetAdvertRequestInfo(nullptr));
  EXPECT_EQ(1, HTTPA_SetAdvertRequestInfo(info));
  WCHAR text[] = u"slot";
  info->text = text;
  EXPECT_EQ(0, HTTPA_SetAdvertRequestInfo(info));
  info->text = nullptr;
  info->head.release(info);
}

}  // namespace
