// The operation interface as the main client binds it: by name, from the loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// The library next to the test program, by its full path: under the sanitizers the
// loader would search from the sanitizer's runtime rather than from here.
void* LoadWirelane() {
  // readlink does not terminate what it writes, so the text is built from the returned length
  // instead of being read as a C string.
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  // On failure the length is -1 and the path becomes empty. The folder is then empty too, and
  // dlopen gets the bare library name, which it looks for on the loader's own search path.
  std::string folder = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  // Keeps the slash: /a/b/test becomes /a/b/. Without a slash find_last_of gives npos, and adding
  // 1 wraps it to 0, which leaves an empty folder.
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not at a later
  // call. RTLD_LOCAL keeps the library's names out of the global scope, so they are reached
  // through this handle.
  void* library = dlopen((folder + "libWirelane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // Records the loader's reason without stopping, because a fatal assertion cannot be used in a
  // function that returns a value. The callers stop on the null handle.
  if (!library) ADD_FAILURE() << dlerror();
  return library;
}

// These are looked up as plain, unmangled names, so an entry is found only if the library exports
// it with C linkage. The compiler cannot check the strings; a renamed operation shows up when the
// test runs.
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
    "NWOA_BRT_SendAll", "NWOA_BRT_SendPart", "NWOA_BRT_Revert", "NWOA_SUC_SendMsg_RequireRevert", "NWOA_SUC_Revert",
    "NWOA_SUC_SendMsg", "NWOA_SUC_SendMsgEvent", "NWOA_MSG_ImageStatus_Notify", "NWOA_MSG_ImageStatus_Query",
    "NWOA_SUC_GetHistory", "NWOA_Msg_DelMsg", "NWOA_Msg_GetMsgByNum", "NWOA_Msg_GetMsgByIds",
    "NWOA_Sync_QueryUpdate", "NWOA_Sync_QueryUpdate2", "NWOA_Ad_GetAdInfo", "NWOA_EventReceived",
    "NWOA_PollLastDialog", "NWOA_DialogStick", "NWOA_DialogStickClear", "NWOA_DialogStickPoll",
    "NWOA_SetLastSUCMsgID", "NWOA_SetLastMUCMsgID", "NWOA_SetLastGSMsgID", "NWOA_CheckUnreadSUCMessage",
    "NWOA_CheckUnreadMUCMessage", "NWOA_CheckUnreadGSMessage", "NWOA_PollChatMessage", "NWOA_UConf_PollOne",
    "NWOA_UConf_Poll", "NWOA_UConf_Poll2", "NWOA_UConf_Update", "NWOA_UConf_UpdateOne", "NWOA_SUC_MsgRevoke",
    "NWOA_MUC_MsgRevoke",
    "NWOA_GS_MsgRevoke", "NWOA_GetSwitch", "NWOA_SetFTHttpDNSEnable", "NWOA_MUC_SendMsgEvent", "NWOA_MUC_SendMsg",
    "NWOA_MUC_QueryRoomList", "NWOA_MUC_QueryRoomNewMsgByStamp", "NWOA_MUC_QueryRoomNewMsg",
    "NWOA_MUC_CheckRoomNewMsg", "NWOA_MUC_QueryRoom", "NWOA_MUC_CreateRoom", "NWOA_MUC_ModifySubject",
    "NWOA_MUC_DestroyRoom", "NWOA_MUC_IJoinRoom", "NWOA_MUC_IQuitRoom", "NWOA_MUC_KickoutUser",
    "NWOA_MUC_AddUserToRoom", "NWOA_MUC_InviteUserToRoom", "NWOA_ChatToMuc_GetHistoryRecord",
    "NWOA_ChatToMuc_SendMsg", "NWOA_Offline_GetNum", "NWOA_Offline_GetHead", "NWOA_Offline_GetMsg",
    "NWOA_Offline_GetMsgs", "NWOA_Offline_GetAllMsg", "NWOA_Offline_DelMsg", "NWOA_Offline_DelAllMsg",
    "NWOA_GetToken", "NWOA_GetCloudMessageToken", "NWOA_GetCloudMessageToken_ex", "NWOA_GetVCard",
    "NWOA_UpLoadPhoto", "NWOA_UpLoadPhotoNew", "NWOA_DelvCardPhoto", "NWOA_Sms_Send",
};

TEST(OperationExports, EveryOperationIsLoadableByName) {
  void* library = LoadWirelane();
  // The test must stop here: with glibc a null handle means the default search scope, so the
  // lookups below would search the program instead of the library.
  ASSERT_NE(library, nullptr);
  // A non-fatal check with the name attached lists all missing exports in one run.
  for (const char* name : kExportedNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
  using NameFn = const char* (*)(int);
  // dlsym gives an untyped address and no header of the library is included, so this signature has
  // to be kept in step with the export by hand.
  auto name = reinterpret_cast<NameFn>(dlsym(library, "NWO_GetMessageName"));
  ASSERT_NE(name, nullptr);
  // Calling through the pointer shows that the symbol works as well as resolves, and fixes the
  // name that belongs to number 246. The text is compared before dlclose because it may lie in the
  // library's memory.
  EXPECT_STREQ(name(246), "SOCKNET_CLOSE");
  dlclose(library);
}

TEST(OperationExports, InternalClassesStayHidden) {
  void* library = LoadWirelane();
  ASSERT_NE(library, nullptr);
  // The carriers' tables are internal to the library.
  EXPECT_EQ(dlsym(library, "_ZTVN8wirelane14CParam_LoginResE"), nullptr);
  // Each test opens and closes its own handle, so neither depends on the other having run.
  dlclose(library);
}

}  // namespace
