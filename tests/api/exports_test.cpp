// The operation interface as the main client binds it: by name, from the loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// The library next to the test program, by its full path: under the sanitizers the
// loader would search from the sanitizer's runtime rather than from here.
void* LoadWirelane() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string folder = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  void* library = dlopen((folder + "libWirelane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) ADD_FAILURE() << dlerror();
  return library;
}

constexpr const char* kExportedNames[] = {
    "NWO_GetMessageName",        "NWOA_SetCurUserClientInfo", "NWOA_IsInternetAvailable",
    "NWOA_SetInternetReachability", "NWOA_SSL_Init",          "NWOA_ReleaseItem",
    "NWOA_FS_DelTaskFromServer", "NWOA_GS_GetVersion",       "NWOA_OpenAPI",
    "NWOA_CloseAPI",             "NWOA_LogOut",              "NWOA_SetCurrentUserAccountInfo",
    "NWOA_IsAuthReady",          "NWOA_GetConnectedIP",      "NWOA_GetValidConnectedIP",
    "NWOA_KickUser",             "NWOA_StartLogin",           "NWOA_AgainUngracefulLogin", "NWOA_GetConnectedInfo",     "NWOA_SetProxyInfo",         "NWOA_TestConVuvServer",    "NWOA_CloseTestConVuvServer",
    "NWOA_SetUserPswd", "NWOA_GetClientVer", "NWOA_GetOrgMainVer", "NWOA_GetAllOrgInfo", "NWOA_GetCorpInfo",
    "NWOA_GetAllCfgInfo", "NWOA_GetAllUserPerm", "NWOA_PushNotifyMsg", "NWOA_GetAckBoardInfo",
    "NWOA_GetAllUdef", "NWOA_GetUdefByGroupID", "NWOA_Udef_AddGroup", "NWOA_Udef_ModifyGroup",
    "NWOA_Udef_DelGroup", "NWOA_Udef_MoveGroup", "NWOA_Udef_AddUser", "NWOA_Udef_DelUser",
    "NWOA_Udef_MoveUser", "NWOA_SetUserStatus", "NWOA_SetUserSign", "NWOA_GetUserSign",
    "NWOA_GetUserMobilePush", "NWOA_GetUserStatus", "NWOA_GetUserStatusByCompanyId",
    "NWOA_GetUserStatusMulti", "NWOA_FriendSearch", "NWOA_FriendAdd", "NWOA_FriendApply",
    "NWOA_FriendRequestAccept", "NWOA_FriendRemove", "NWOA_FriendDeleteMessage",
    "NWOA_FriendSetMessageReceived", "NWOA_FriendPollMessage", "NWOA_FriendPollList", "NWOA_FriendPollVCard",
    "NWOA_FriendPollCorpInfo", "NWOA_FriendSetting", "NWOA_FriendPollSetting", "NWOA_FriendBlacklistAdd",
    "NWOA_FriendBlacklistRemove", "NWOA_FriendBlacklistPoll", "NWOA_FriendStatusPoll",
    "NWOA_FriendContactAdd", "NWOA_FriendContactRemove", "NWOA_FriendContactGet",
};

TEST(OperationExports, EveryOperationIsLoadableByName) {
  void* library = LoadWirelane();
  ASSERT_NE(library, nullptr);
  for (const char* name : kExportedNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
  using NameFn = const char* (*)(int);
  auto name = reinterpret_cast<NameFn>(dlsym(library, "NWO_GetMessageName"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(246), "SOCKNET_CLOSE");
  dlclose(library);
}

TEST(OperationExports, InternalClassesStayHidden) {
  void* library = LoadWirelane();
  ASSERT_NE(library, nullptr);
  // The carriers' tables are internal to the library.
  EXPECT_EQ(dlsym(library, "_ZTVN8wirelane14CParam_LoginResE"), nullptr);
  dlclose(library);
}

}  // namespace
