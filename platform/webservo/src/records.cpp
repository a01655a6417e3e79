/*
 * Makes, shares, releases and copies the reference-counted records passed to and from web
 * requests. A type with owned members needs a Layout table that says where they are; New hands out
 * a record with one reference and stores Release<T> in its head, and the last release walks the
 * table. A nested record is released through its own head, so the walk goes on into it without
 * knowing its type. Records are made with new and deleted, while texts, byte blocks and pointer
 * arrays belong to the PALA_ heap. The _Dup functions give independent copies.
 */
#include "webservo/records.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#include "heapwell/heapwell.h"

namespace webservo {
namespace {

// Text and Bytes are single blocks and are freed the same way. Array and Record lead to records
// with a head of their own, which are released by reference, not freed; TextArray is a block of
// pointers to texts. Unlike the Array kind of mgtrecords.cpp, an Array here is a block of
// pointers, not of records in a row.
enum class Kind { Text, Bytes, Array, TextArray, Record };

// One owned member: its offset and, for arrays, the offset of their count.
struct Owned {
  Kind kind;
  size_t offset;
  // Left at 0 for kinds without a count; Release reads it for Array and TextArray only.
  size_t countOffset = 0;
};

// Records without owned members take the primary layout.
template <class T>
struct Layout {
  // A type that gains an owned member needs a specialization below. Without one the code still
  // builds against this empty list, and the member is not freed. std::array is used because C++
  // has no built-in array of length 0.
  static constexpr std::array<Owned, 0> kOwned{};
};

#define TEXTS_OF(T, ...) Owned{Kind::Text, offsetof(T, __VA_ARGS__)}
// The count must be the one that goes with this very array and a 32-bit integer, as Release reads
// it through an int32_t pointer.
#define ARRAY_OF(T, member, count) Owned{Kind::Array, offsetof(T, member), offsetof(T, count)}
#define RECORD_OF(T, member) Owned{Kind::Record, offsetof(T, member)}
#define TEXT_ARRAY_OF(T, member, count) Owned{Kind::TextArray, offsetof(T, member), offsetof(T, count)}
// No count is given: a byte block is freed whole, so its length does not matter here.
#define BYTES_OF(T, member) Owned{Kind::Bytes, offsetof(T, member)}
#define TEXTS(T, ...) TEXTS_OF(T, __VA_ARGS__)

// Only members with memory of their own belong in a table. The order of the entries decides the
// order in which Release and Dup visit them, nothing else.
template <> struct Layout<HTTPS_WebLoginInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_WebLoginInfo, jid), TEXTS_OF(HTTPS_WebLoginInfo, account), TEXTS_OF(HTTPS_WebLoginInfo, name),
      TEXTS_OF(HTTPS_WebLoginInfo, token), TEXTS_OF(HTTPS_WebLoginInfo, mgtFileServer),
      TEXTS_OF(HTTPS_WebLoginInfo, mgtPreviewServer), TEXTS_OF(HTTPS_WebLoginInfo, urlConfigVer),
      TEXTS_OF(HTTPS_WebLoginInfo, mgtSite)};
};
template <> struct Layout<HTTPS_Dns> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_Dns, domain), TEXTS_OF(HTTPS_Dns, ip)};
};
template <> struct Layout<HTTPS_ModuleUrl> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_ModuleUrl, id), TEXTS_OF(HTTPS_ModuleUrl, url)};
};
template <> struct Layout<HTTPS_IPService> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_IPService, name), TEXTS_OF(HTTPS_IPService, proto),
                                     TEXTS_OF(HTTPS_IPService, host)};
};
template <> struct Layout<HTTPS_Webservo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_Webservo, name), TEXTS_OF(HTTPS_Webservo, url)};
};
// The four arrays hold records with their own heads. With dnsCount 2, Release calls the release of
// dns[0] and dns[1], then frees the pointer block, and goes on to `modules`.
template <> struct Layout<HTTPS_UrlConfig> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_UrlConfig, ver), TEXTS_OF(HTTPS_UrlConfig, defaultUrl),
      ARRAY_OF(HTTPS_UrlConfig, dns, dnsCount), ARRAY_OF(HTTPS_UrlConfig, modules, moduleCount),
      ARRAY_OF(HTTPS_UrlConfig, ipServices, ipServiceCount),
      ARRAY_OF(HTTPS_UrlConfig, httpServices, httpServiceCount)};
};
template <> struct Layout<HTTPS_GetH5KeldaAuthInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_GetH5KeldaAuthInfo, authInfo)};
};
// SAdvertRequestInfo_Dup copies this text by name, so an owned member added here has to be added
// there as well.
template <> struct Layout<SAdvertRequestInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(SAdvertRequestInfo, text)};
};
template <> struct Layout<SUrlDownloadOutputInfo> {
  static constexpr Owned kOwned[] = {Owned{Kind::Bytes, offsetof(SUrlDownloadOutputInfo, data)}};
};
// HTTPS_EMail_New_Dup copies these two texts by hand and does not read this table; keep both in
// step.
template <> struct Layout<HTTPS_EMail_NewAccount> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_NewAccount, accountid),
                                     TEXTS_OF(HTTPS_EMail_NewAccount, account)};
};
// The accounts array is why this type has its own _Dup: the general Dup would take the pointer
// block for a text.
template <> struct Layout<HTTPS_EMail_New> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_New, jid),
                                     ARRAY_OF(HTTPS_EMail_New, accounts, accountCount)};
};
// All six members are separate texts, `reserved` included, so each must be null or come from the
// PALA_ heap.
template <> struct Layout<HTTPS_EMail_Account> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_EMail_Account, account), TEXTS_OF(HTTPS_EMail_Account, pwd),
      TEXTS_OF(HTTPS_EMail_Account, protocol), TEXTS_OF(HTTPS_EMail_Account, addr),
      TEXTS_OF(HTTPS_EMail_Account, reserved), TEXTS_OF(HTTPS_EMail_Account, accountid)};
};
template <> struct Layout<HTTPS_EMail_Accounts> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_Accounts, version), TEXTS_OF(HTTPS_EMail_Accounts, token),
                                     TEXTS_OF(HTTPS_EMail_Accounts, addr),
                                     ARRAY_OF(HTTPS_EMail_Accounts, accounts, accountCount)};
};
template <> struct Layout<HTTPS_EMail_New_Back> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_New_Back, token), TEXTS_OF(HTTPS_EMail_New_Back, addr),
                                     TEXTS_OF(HTTPS_EMail_New_Back, version)};
};
template <> struct Layout<HTTPS_EMail_SYNC_Status> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_SYNC_Status, token),
                                     TEXTS_OF(HTTPS_EMail_SYNC_Status, version),
                                     TEXTS_OF(HTTPS_EMail_SYNC_Status, addr)};
};
template <> struct Layout<HTTPS_EMail_Free_Permissions> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_Free_Permissions, token),
                                     TEXTS_OF(HTTPS_EMail_Free_Permissions, addr)};
};
template <> struct Layout<HTTPS_AccountLoginInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_AccountLoginInfo, msession),  TEXTS_OF(HTTPS_AccountLoginInfo, companyId),
      TEXTS_OF(HTTPS_AccountLoginInfo, userId),    TEXTS_OF(HTTPS_AccountLoginInfo, userName),
      TEXTS_OF(HTTPS_AccountLoginInfo, userToken), TEXTS_OF(HTTPS_AccountLoginInfo, newUid),
      TEXTS_OF(HTTPS_AccountLoginInfo, personToken), TEXTS_OF(HTTPS_AccountLoginInfo, url)};
};
template <> struct Layout<HTTPS_AccountCorpInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_AccountCorpInfo, cid),  TEXTS_OF(HTTPS_AccountCorpInfo, name),
      TEXTS_OF(HTTPS_AccountCorpInfo, shortName), TEXTS_OF(HTTPS_AccountCorpInfo, memo),
      TEXTS_OF(HTTPS_AccountCorpInfo, companyCode), TEXTS_OF(HTTPS_AccountCorpInfo, inviter)};
};
template <> struct Layout<HTTPS_AccountInvitationListInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountInvitationListInfo, msg),
                                     ARRAY_OF(HTTPS_AccountInvitationListInfo, list, count)};
};
template <> struct Layout<HTTPS_AccountAgreeInvitationInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountAgreeInvitationInfo, msg),
                                     TEXTS_OF(HTTPS_AccountAgreeInvitationInfo, loginStr)};
};
// `img` is listed as a text like the rest, not as a byte block.
template <> struct Layout<HTTPS_AccountGetAccountInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_AccountGetAccountInfo, msg),     TEXTS_OF(HTTPS_AccountGetAccountInfo, sex),
      TEXTS_OF(HTTPS_AccountGetAccountInfo, username), TEXTS_OF(HTTPS_AccountGetAccountInfo, phone),
      TEXTS_OF(HTTPS_AccountGetAccountInfo, email),   TEXTS_OF(HTTPS_AccountGetAccountInfo, newUid),
      TEXTS_OF(HTTPS_AccountGetAccountInfo, imgType), TEXTS_OF(HTTPS_AccountGetAccountInfo, img)};
};
template <> struct Layout<HTTPS_AccountUpdateAccountInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountUpdateAccountInfo, msg),
                                     TEXTS_OF(HTTPS_AccountUpdateAccountInfo, newUid)};
};
template <> struct Layout<HTTPS_AccountTakeTokenInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountTakeTokenInfo, msg),
                                     TEXTS_OF(HTTPS_AccountTakeTokenInfo, token)};
};

template <> struct Layout<HTTPS_User> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_User, jid), TEXTS(HTTPS_User, name)};
};
template <> struct Layout<HTTPS_DiskFolderPath> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFolderPath, id), TEXTS(HTTPS_DiskFolderPath, idType),
                                     TEXTS(HTTPS_DiskFolderPath, name)};
};
// The user lists are single texts here, unlike the arrays of records in HTTPS_DiskDetail.
template <> struct Layout<HTTPS_DiskOperate> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskOperate, name), TEXTS(HTTPS_DiskOperate, desc),
                                     TEXTS(HTTPS_DiskOperate, readUsers), TEXTS(HTTPS_DiskOperate, writeUsers),
                                     TEXTS(HTTPS_DiskOperate, principalUsers)};
};
template <> struct Layout<HTTPS_DiskManager> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskManager, redirectUrl)};
};
// Seven arrays, each with a count of its own. A wrong pairing shows only when the counts differ:
// with 3 previewUsers and editUserCount 1, two entries would keep their references. A user that
// stands in several arrays needs one reference per place, since each place gives one up.
template <> struct Layout<HTTPS_DiskDetail> {
  static constexpr Owned kOwned[] = {
      TEXTS(HTTPS_DiskDetail, id), TEXTS(HTTPS_DiskDetail, idType), RECORD_OF(HTTPS_DiskDetail, createUser),
      TEXTS(HTTPS_DiskDetail, name), TEXTS(HTTPS_DiskDetail, desc),
      ARRAY_OF(HTTPS_DiskDetail, previewUsers, previewUserCount), ARRAY_OF(HTTPS_DiskDetail, editUsers, editUserCount),
      ARRAY_OF(HTTPS_DiskDetail, uploadUsers, uploadUserCount),
      ARRAY_OF(HTTPS_DiskDetail, downloadUsers, downloadUserCount),
      ARRAY_OF(HTTPS_DiskDetail, deleteUsers, deleteUserCount), ARRAY_OF(HTTPS_DiskDetail, linkUsers, linkUserCount),
      ARRAY_OF(HTTPS_DiskDetail, responsibleUsers, responsibleUserCount)};
};
// createUser is a counted record, so one user record can serve many disks, each holding a
// reference.
template <> struct Layout<HTTPS_DiskInfo> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskInfo, id), TEXTS(HTTPS_DiskInfo, idType),
                                     RECORD_OF(HTTPS_DiskInfo, createUser), TEXTS(HTTPS_DiskInfo, name),
                                     TEXTS(HTTPS_DiskInfo, desc), TEXTS(HTTPS_DiskInfo, version)};
};
template <> struct Layout<HTTPS_DiskGetList> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskGetList, version), ARRAY_OF(HTTPS_DiskGetList, disks, diskCount)};
};
template <> struct Layout<HTTPS_DiskNode> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskNode, id), TEXTS(HTTPS_DiskNode, idType),
                                     TEXTS(HTTPS_DiskNode, name)};
};
template <> struct Layout<HTTPS_DiskGetSubList> {
  static constexpr Owned kOwned[] = {ARRAY_OF(HTTPS_DiskGetSubList, nodes, nodeCount)};
};
template <> struct Layout<HTTPS_DiskFolder> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFolder, id), TEXTS(HTTPS_DiskFolder, idType),
                                     TEXTS(HTTPS_DiskFolder, name)};
};
template <> struct Layout<HTTPS_DiskFolderInfo> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFolderInfo, id), TEXTS(HTTPS_DiskFolderInfo, idType),
                                     TEXTS(HTTPS_DiskFolderInfo, name), TEXTS(HTTPS_DiskFolderInfo, type),
                                     TEXTS(HTTPS_DiskFolderInfo, version), RECORD_OF(HTTPS_DiskFolderInfo, createUser)};
};
template <> struct Layout<HTTPS_DiskFolderList> {
  static constexpr Owned kOwned[] = {ARRAY_OF(HTTPS_DiskFolderList, files, fileCount)};
};
// `paths` is an array of records, so a path entry's own texts are freed by the entry's release,
// not from here.
template <> struct Layout<HTTPS_DiskFolderDetail> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFolderDetail, id), TEXTS(HTTPS_DiskFolderDetail, idType),
                                     TEXTS(HTTPS_DiskFolderDetail, name),
                                     RECORD_OF(HTTPS_DiskFolderDetail, createUser),
                                     ARRAY_OF(HTTPS_DiskFolderDetail, paths, pathCount)};
};
template <> struct Layout<HTTPS_DiskFileOperate> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFileOperate, id), TEXTS(HTTPS_DiskFileOperate, targetType),
                                     TEXTS(HTTPS_DiskFileOperate, name), TEXTS(HTTPS_DiskFileOperate, fsid),
                                     TEXTS(HTTPS_DiskFileOperate, token), TEXTS(HTTPS_DiskFileOperate, msgReceivers),
                                     TEXTS(HTTPS_DiskFileOperate, remark)};
};
template <> struct Layout<HTTPS_DiskFileCopy> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFileCopy, id), TEXTS(HTTPS_DiskFileCopy, targetId),
                                     TEXTS(HTTPS_DiskFileCopy, targetType)};
};
template <> struct Layout<HTTPS_DocReadRecord> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DocReadRecord, jid), TEXTS(HTTPS_DocReadRecord, username)};
};
template <> struct Layout<HTTPS_DiskFileInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS(HTTPS_DiskFileInfo, id), TEXTS(HTTPS_DiskFileInfo, type), TEXTS(HTTPS_DiskFileInfo, name),
      TEXTS(HTTPS_DiskFileInfo, version), RECORD_OF(HTTPS_DiskFileInfo, createUser), TEXTS(HTTPS_DiskFileInfo, remark),
      ARRAY_OF(HTTPS_DiskFileInfo, paths, pathCount), ARRAY_OF(HTTPS_DiskFileInfo, records, recordCount)};
};
template <> struct Layout<HTTPS_DiskFileHistory> {
  static constexpr Owned kOwned[] = {ARRAY_OF(HTTPS_DiskFileHistory, files, fileCount)};
};
// Both texts are also copied by name in HTTPS_DocTransfer_Dup.
template <> struct Layout<HTTPS_DocTransferItem> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DocTransferItem, id), TEXTS(HTTPS_DocTransferItem, type)};
};
// HTTPS_DocTransfer_Dup repeats this list member by member. A member added only here would be
// freed but come out null in a copy.
template <> struct Layout<HTTPS_DocTransfer> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DocTransfer, cid), TEXTS(HTTPS_DocTransfer, depts),
                                     TEXTS(HTTPS_DocTransfer, dutys), TEXTS(HTTPS_DocTransfer, users),
                                     TEXTS(HTTPS_DocTransfer, comment), ARRAY_OF(HTTPS_DocTransfer, items, itemCount)};
};
template <> struct Layout<HTTPS_SearchDisk> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_SearchDisk, key), TEXTS(HTTPS_SearchDisk, from),
                                     TEXTS(HTTPS_SearchDisk, cabinetId), TEXTS(HTTPS_SearchDisk, fileType)};
};
template <> struct Layout<HTTPS_DiskFileCheck> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DiskFileCheck, parentId), TEXTS(HTTPS_DiskFileCheck, parentType),
                                     TEXTS(HTTPS_DiskFileCheck, fileName)};
};
template <> struct Layout<HTTPS_SearchDiskList> {
  static constexpr Owned kOwned[] = {ARRAY_OF(HTTPS_SearchDiskList, files, fileCount)};
};
template <> struct Layout<HTTPS_GetDocList> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_GetDocList, key), TEXTS(HTTPS_GetDocList, from),
                                     TEXTS(HTTPS_GetDocList, module)};
};
template <> struct Layout<HTTPS_GetDocAttribute> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_GetDocAttribute, id)};
};
template <> struct Layout<HTTPS_DocToDisk> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DocToDisk, targetId), TEXTS(HTTPS_DocToDisk, targetType),
                                     TEXTS(HTTPS_DocToDisk, attachId), TEXTS(HTTPS_DocToDisk, attachType)};
};
template <> struct Layout<HTTPS_DocInfo> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_DocInfo, filename), TEXTS(HTTPS_DocInfo, id),
                                     TEXTS(HTTPS_DocInfo, jid),      TEXTS(HTTPS_DocInfo, createUsername),
                                     TEXTS(HTTPS_DocInfo, downurl),  TEXTS(HTTPS_DocInfo, type)};
};
template <> struct Layout<HTTPS_DocList> {
  static constexpr Owned kOwned[] = {ARRAY_OF(HTTPS_DocList, files, fileCount)};
};
template <> struct Layout<HTTPS_DocAttribute> {
  static constexpr Owned kOwned[] = {
      TEXTS(HTTPS_DocAttribute, filename), TEXTS(HTTPS_DocAttribute, id),   TEXTS(HTTPS_DocAttribute, jid),
      TEXTS(HTTPS_DocAttribute, createUsername), TEXTS(HTTPS_DocAttribute, type),
      TEXTS(HTTPS_DocAttribute, hashcode), TEXTS(HTTPS_DocAttribute, downurl), TEXTS(HTTPS_DocAttribute, preurl),
      ARRAY_OF(HTTPS_DocAttribute, receivers, receiverCount), ARRAY_OF(HTTPS_DocAttribute, records, recordCount)};
};
template <> struct Layout<MGTS_PartnerAgreeOrRejectArg> {
  static constexpr Owned kOwned[] = {TEXTS(MGTS_PartnerAgreeOrRejectArg, targetCid),
                                     TEXTS(MGTS_PartnerAgreeOrRejectArg, requestUid),
                                     TEXTS(MGTS_PartnerAgreeOrRejectArg, extra)};
};
template <> struct Layout<MGTS_PartnerFriendCompanyListArg> {
  static constexpr Owned kOwned[] = {TEXTS(MGTS_PartnerFriendCompanyListArg, uid)};
};
template <> struct Layout<MGTS_PartnerMeta> {
  static constexpr Owned kOwned[] = {TEXTS(MGTS_PartnerMeta, ns), TEXTS(MGTS_PartnerMeta, type)};
};
// `meta` is a record of its own with a separate reference count. It may be null, which Release
// allows for.
template <> struct Layout<MGTS_PartnerApplyResult> {
  static constexpr Owned kOwned[] = {RECORD_OF(MGTS_PartnerApplyResult, meta), TEXTS(MGTS_PartnerApplyResult, message)};
};
template <> struct Layout<MGTS_PartnerAgreeOrReject> {
  static constexpr Owned kOwned[] = {RECORD_OF(MGTS_PartnerAgreeOrReject, meta),
                                     TEXTS(MGTS_PartnerAgreeOrReject, message)};
};
template <> struct Layout<MGTS_PartnerCompanySettings> {
  static constexpr Owned kOwned[] = {RECORD_OF(MGTS_PartnerCompanySettings, meta),
                                     TEXTS(MGTS_PartnerCompanySettings, checkStatus)};
};
template <> struct Layout<MGTS_PartnerCompany> {
  static constexpr Owned kOwned[] = {TEXTS(MGTS_PartnerCompany, companyId), TEXTS(MGTS_PartnerCompany, companyCode),
                                     TEXTS(MGTS_PartnerCompany, companyName), TEXTS(MGTS_PartnerCompany, shortName),
                                     TEXTS(MGTS_PartnerCompany, regionName)};
};
template <> struct Layout<MGTS_PartnerFriendCompanyList> {
  static constexpr Owned kOwned[] = {RECORD_OF(MGTS_PartnerFriendCompanyList, meta),
                                     ARRAY_OF(MGTS_PartnerFriendCompanyList, companies, companyCount)};
};
template <> struct Layout<SUrlDownloadInputInfo> {
  static constexpr Owned kOwned[] = {TEXTS(SUrlDownloadInputInfo, url)};
};
// All fourteen are texts, the times, limits and tab indexes too, so each is a block of its own and
// none is a number stored in place.
template <> struct Layout<HTTPS_DDSConfigInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS(HTTPS_DDSConfigInfo, code),          TEXTS(HTTPS_DDSConfigInfo, msg),
      TEXTS(HTTPS_DDSConfigInfo, ddsUrl),        TEXTS(HTTPS_DDSConfigInfo, week),
      TEXTS(HTTPS_DDSConfigInfo, firstTime),     TEXTS(HTTPS_DDSConfigInfo, firstTabIndex),
      TEXTS(HTTPS_DDSConfigInfo, secondFirstLimit), TEXTS(HTTPS_DDSConfigInfo, secondTime),
      TEXTS(HTTPS_DDSConfigInfo, secondBetween), TEXTS(HTTPS_DDSConfigInfo, secondTabIndex),
      TEXTS(HTTPS_DDSConfigInfo, customAm),      TEXTS(HTTPS_DDSConfigInfo, customPm),
      TEXTS(HTTPS_DDSConfigInfo, customLoginTimes), TEXTS(HTTPS_DDSConfigInfo, customTabIndex)};
};
template <> struct Layout<HTTPS_GroupQR> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_GroupQR, groupId), TEXTS(HTTPS_GroupQR, qrCode)};
};
template <> struct Layout<SSwitchInfo> {
  static constexpr Owned kOwned[] = {TEXTS(SSwitchInfo, name)};
};
template <> struct Layout<SAdvertSwitchInfo> {
  static constexpr Owned kOwned[] = {TEXTS(SAdvertSwitchInfo, key), TEXTS(SAdvertSwitchInfo, ver),
                                     ARRAY_OF(SAdvertSwitchInfo, switches, switchCount)};
};
// Owns nothing but the nested `advert`; dropping the last reference here gives up one reference
// there, which frees it only if no one else holds it.
template <> struct Layout<SSwitchConfigInfo> {
  static constexpr Owned kOwned[] = {RECORD_OF(SSwitchConfigInfo, advert)};
};
template <> struct Layout<SQuorvelHelperSingleInfo> {
  static constexpr Owned kOwned[] = {TEXTS(SQuorvelHelperSingleInfo, titleZhCn), TEXTS(SQuorvelHelperSingleInfo, titleZhTw),
                                     TEXTS(SQuorvelHelperSingleInfo, titleEnUs), TEXTS(SQuorvelHelperSingleInfo, url)};
};
// `info` is a single record and `children` an array of them, so releasing a config runs down to
// its children and, through their heads, to whatever those own.
template <> struct Layout<SQuorvelHelperConfig> {
  static constexpr Owned kOwned[] = {RECORD_OF(SQuorvelHelperConfig, info),
                                     ARRAY_OF(SQuorvelHelperConfig, children, childCount)};
};
template <> struct Layout<SQuorvelHelperInfo> {
  static constexpr Owned kOwned[] = {TEXTS(SQuorvelHelperInfo, version), ARRAY_OF(SQuorvelHelperInfo, configs, configCount),
                                     TEXTS(SQuorvelHelperInfo, answer)};
};
template <> struct Layout<HTTPS_FT_UploadFile> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_FT_UploadFile, taskId), TEXTS(HTTPS_FT_UploadFile, sid),
                                     TEXTS(HTTPS_FT_UploadFile, localPath), TEXTS(HTTPS_FT_UploadFile, fileName),
                                     TEXTS(HTTPS_FT_UploadFile, md5)};
};
template <> struct Layout<HTTPS_FT_DownloadFile> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_FT_DownloadFile, taskId), TEXTS(HTTPS_FT_DownloadFile, fileId),
                                     TEXTS(HTTPS_FT_DownloadFile, fileName), TEXTS(HTTPS_FT_DownloadFile, md5),
                                     TEXTS(HTTPS_FT_DownloadFile, finalPath), TEXTS(HTTPS_FT_DownloadFile, tempPath)};
};
template <> struct Layout<HTTPS_FS_StartInfo> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_FS_StartInfo, fsid), TEXTS(HTTPS_FS_StartInfo, uploadUrl),
                                     TEXTS(HTTPS_FS_StartInfo, queryUrl), TEXTS(HTTPS_FS_StartInfo, token)};
};
template <> struct Layout<HTTPS_FR_StartInfo> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_FR_StartInfo, fsid), TEXTS(HTTPS_FR_StartInfo, downUrl),
                                     TEXTS(HTTPS_FR_StartInfo, md5Url), TEXTS(HTTPS_FR_StartInfo, token)};
};
template <> struct Layout<HTTPS_FT_TransStatus> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_FT_TransStatus, taskId), TEXTS(HTTPS_FT_TransStatus, sid),
                                     TEXTS(HTTPS_FT_TransStatus, token)};
};
template <> struct Layout<HTTPS_FT_TransProgress> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_FT_TransProgress, taskId), TEXTS(HTTPS_FT_TransProgress, sid)};
};

// `categories` is a block of pointers to texts. With categoryCount 3, Release frees three texts
// and then the block of pointers.
template <> struct Layout<HTTPS_Advert_App> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_Advert_App, id), TEXTS(HTTPS_Advert_App, name),
                                     TEXTS(HTTPS_Advert_App, version),
                                     TEXT_ARRAY_OF(HTTPS_Advert_App, categories, categoryCount)};
};
// `geo` and `size` are counted records in the midst of texts. Marked as texts by mistake, they
// would go to PALA_FreeMemory, though such records come from new.
template <> struct Layout<HTTPS_Advert_Device> {
  static constexpr Owned kOwned[] = {
      TEXTS(HTTPS_Advert_Device, did),      TEXTS(HTTPS_Advert_Device, ua),      TEXTS(HTTPS_Advert_Device, ip),
      RECORD_OF(HTTPS_Advert_Device, geo),  TEXTS(HTTPS_Advert_Device, mac),     TEXTS(HTTPS_Advert_Device, ipv6),
      TEXTS(HTTPS_Advert_Device, carrier),  TEXTS(HTTPS_Advert_Device, language), TEXTS(HTTPS_Advert_Device, vendor),
      TEXTS(HTTPS_Advert_Device, model),    TEXTS(HTTPS_Advert_Device, osv),     RECORD_OF(HTTPS_Advert_Device, size)};
};
// creativeTypes and interactionTypes are flat blocks whose entries own nothing, so they are listed
// as bytes without a count; acceptedSizes holds records and needs its count.
template <> struct Layout<HTTPS_Advert_Adslot> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_Advert_Adslot, id),
                                     ARRAY_OF(HTTPS_Advert_Adslot, acceptedSizes, acceptedSizeCount),
                                     BYTES_OF(HTTPS_Advert_Adslot, creativeTypes),
                                     BYTES_OF(HTTPS_Advert_Adslot, interactionTypes)};
};
template <> struct Layout<HTTPS_Advert_Impression> {
  static constexpr Owned kOwned[] = {RECORD_OF(HTTPS_Advert_Impression, adslot)};
};
// A request is a tree: `imp`, `app` and `device` are released through their heads, and each of
// them then frees what its own table lists.
template <> struct Layout<HTTPS_Advert_AdRequest> {
  static constexpr Owned kOwned[] = {RECORD_OF(HTTPS_Advert_AdRequest, imp), RECORD_OF(HTTPS_Advert_AdRequest, app),
                                     RECORD_OF(HTTPS_Advert_AdRequest, device), TEXTS(HTTPS_Advert_AdRequest, dfmt),
                                     TEXTS(HTTPS_Advert_AdRequest, cid), TEXTS(HTTPS_Advert_AdRequest, uid)};
};
template <> struct Layout<HTTPS_Advert_Image> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_Advert_Image, url)};
};
// The four address lists are text arrays, each with its own count, while targetUrl and downloadUrl
// are single texts.
template <> struct Layout<HTTPS_Advert_MaterialMeta> {
  static constexpr Owned kOwned[] = {
      RECORD_OF(HTTPS_Advert_MaterialMeta, image),     TEXTS(HTTPS_Advert_MaterialMeta, targetUrl),
      TEXTS(HTTPS_Advert_MaterialMeta, downloadUrl),   TEXTS(HTTPS_Advert_MaterialMeta, title),
      TEXTS(HTTPS_Advert_MaterialMeta, description),
      TEXT_ARRAY_OF(HTTPS_Advert_MaterialMeta, winNoticeUrls, winNoticeUrlCount),
      TEXT_ARRAY_OF(HTTPS_Advert_MaterialMeta, showUrls, showUrlCount),
      TEXT_ARRAY_OF(HTTPS_Advert_MaterialMeta, clickUrls, clickUrlCount), TEXTS(HTTPS_Advert_MaterialMeta, ext),
      TEXT_ARRAY_OF(HTTPS_Advert_MaterialMeta, skipUrls, skipUrlCount)};
};
template <> struct Layout<HTTPS_Advert_Ad> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_Advert_Ad, id), RECORD_OF(HTTPS_Advert_Ad, creative)};
};
template <> struct Layout<HTTPS_Advert_ButtonStyle> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_Advert_ButtonStyle, fontcol), TEXTS(HTTPS_Advert_ButtonStyle, bgcol),
                                     TEXTS(HTTPS_Advert_ButtonStyle, bordercol)};
};
template <> struct Layout<HTTPS_Advert_SkipButton> {
  static constexpr Owned kOwned[] = {RECORD_OF(HTTPS_Advert_SkipButton, style)};
};
// `adslot` is a text here, whereas HTTPS_Advert_Impression has a nested record under the same
// name; a line copied from there would choose the wrong kind.
template <> struct Layout<HTTPS_Advert_AdResponse> {
  static constexpr Owned kOwned[] = {TEXTS(HTTPS_Advert_AdResponse, id), TEXTS(HTTPS_Advert_AdResponse, dspName),
                                     RECORD_OF(HTTPS_Advert_AdResponse, ad), TEXTS(HTTPS_Advert_AdResponse, adslot),
                                     RECORD_OF(HTTPS_Advert_AdResponse, skip)};
};

#undef TEXTS_OF
#undef ARRAY_OF
#undef RECORD_OF
#undef TEXT_ARRAY_OF
#undef BYTES_OF
#undef TEXTS

// Raises the count through the head alone, so it serves any record that starts with
// HTTPS_RecordHead. The caller must already have a reference; a count that has reached 0 cannot be
// revived.
void Hold(void* record) { __atomic_add_fetch(&static_cast<HTTPS_RecordHead*>(record)->refCount, 1, __ATOMIC_SEQ_CST); }

template <class T>
int Release(void* record) {
  // Works only because the head is the first member: the record's address is also the head's.
  auto* head = static_cast<HTTPS_RecordHead*>(record);
  // The new value comes from the same atomic step, so one thread alone sees 0. With two holders,
  // the first call returns 1 and leaves the record as it is; the second gets 0 and cleans up.
  const LONG count = __atomic_sub_fetch(&head->refCount, 1, __ATOMIC_SEQ_CST);
  if (count != 0) return count;
  auto* bytes = static_cast<char*>(record);
  // No other holder is left at this point, so the members are taken apart without locking.
  for (const Owned& member : Layout<T>::kOwned) {
    void*& block = *reinterpret_cast<void**>(bytes + member.offset);
    if (member.kind == Kind::Record) {
      auto* owned = static_cast<HTTPS_RecordHead*>(block);
      // Gives up one reference rather than freeing: the nested record may have other holders.
      if (owned && owned->release) owned->release(owned);
      block = nullptr;
      // Skips the PALA_FreeMemory below, which is not for records made with new.
      continue;
    }
    if (member.kind == Kind::TextArray && block) {
      const int32_t n = *reinterpret_cast<int32_t*>(bytes + member.countOffset);
      auto** texts = static_cast<WCHAR**>(block);
      for (int32_t i = 0; i < n; ++i) PALA_FreeMemory(texts[i]);
    }
    if (member.kind == Kind::Array && block) {
      const int32_t n = *reinterpret_cast<int32_t*>(bytes + member.countOffset);
      auto** items = static_cast<HTTPS_RecordHead**>(block);
      for (int32_t i = 0; i < n; ++i) {
        // Slots may be null: the _Dup functions leave them so when an entry is missing or could
        // not be made.
        if (items[i] && items[i]->release) items[i]->release(items[i]);
      }
    }
    PALA_FreeMemory(block);
    block = nullptr;
  }
  // The cast gives delete the type that New<T> created; deleting through the void pointer would be
  // undefined. Together with the Layout lookup this is why Release is a template instead of one
  // shared function.
  delete static_cast<T*>(record);
  return 0;
}

template <class T>
T* New() {
  // The braces zero the record, so its pointers are null and its counts 0 and it can be released
  // at any stage of filling. nothrow turns lack of memory into a null result.
  T* record = new (std::nothrow) T{};
  if (!record) return nullptr;
  record->head.refCount = 1;
  record->head.hold = Hold;
  // Fixes the type in the record itself, so code that knows no more than the head can release it
  // correctly.
  record->head.release = Release<T>;
  return record;
}

WCHAR* DupText(const WCHAR* text) {
  // Null stays null, so the copying functions can pass on unset members unchecked; the DupText of
  // mgtrecords.cpp has no such test.
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = static_cast<WCHAR*>(PALA_MallocMemory((n + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

// A copy of an input record whose owned members are texts only.
template <class T>
T* Dup(const T* record) {
  if (!record) return nullptr;
  // The copy starts with its own head and one reference, whatever the count of the source.
  T* copy = New<T>();
  if (!copy) return nullptr;
  // Everything after the head: the original's reference count belongs to its holders, who may
  // move it on other threads while this copies.
  static_assert(offsetof(T, head) == 0);
  // With 8-byte pointers the head takes 32 bytes, so for a record of 56 bytes the last 24 are
  // copied.
  constexpr size_t kHead = sizeof(HTTPS_RecordHead);
  // Brings over the plain fields and, for now, the source's text pointers too.
  std::memcpy(reinterpret_cast<char*>(copy) + kHead, reinterpret_cast<const char*>(record) + kHead, sizeof(T) - kHead);
  auto* bytes = reinterpret_cast<char*>(copy);
  // Takes each listed member for a text, with no look at its kind. A type with an Array or Record
  // member would have a pointer block or a record read as characters, so it needs a _Dup of its
  // own.
  for (const Owned& member : Layout<T>::kOwned) {
    WCHAR*& text = *reinterpret_cast<WCHAR**>(bytes + member.offset);
    // Replaces the source's pointer. When memory runs out it becomes null and the copy is still
    // returned, so the two records do not share a block.
    text = DupText(text);
  }
  return copy;
}

}  // namespace
}  // namespace webservo

extern "C" {

// Exports the template under a C name. For the type HTTPS_EMail_New that gives
// HTTPS_EMail_New_New, which is easily misread.
#define WEBSERVO_DEFINE_NEW(T) \
  T* T##_New() { return webservo::New<T>(); }
WEBSERVO_RECORD_TYPES(WEBSERVO_DEFINE_NEW)
#undef WEBSERVO_DEFINE_NEW

SAdvertRequestInfo* SAdvertRequestInfo_Dup(const SAdvertRequestInfo* record) {
  if (!record) return nullptr;
  // Carries over the text only; other fields of the copy keep the zeros from _New.
  SAdvertRequestInfo* copy = SAdvertRequestInfo_New();
  if (copy) copy->text = webservo::DupText(record->text);
  return copy;
}

// A deep copy: each account becomes a new record instead of another reference to the source's, so
// changes to one list do not show in the other.
HTTPS_EMail_New* HTTPS_EMail_New_Dup(const HTTPS_EMail_New* record) {
  if (!record) return nullptr;
  HTTPS_EMail_New* copy = HTTPS_EMail_New_New();
  if (!copy) return nullptr;
  copy->jid = webservo::DupText(record->jid);
  // A null or empty array leaves the copy with a null array and count 0.
  if (record->accounts && record->accountCount > 0) {
    copy->accounts = static_cast<HTTPS_EMail_NewAccount**>(
        PALA_MallocMemory(sizeof(HTTPS_EMail_NewAccount*) * static_cast<size_t>(record->accountCount)));
    if (!copy->accounts) {
      // Goes through the normal release, which frees the jid; accountCount is still 0.
      copy->head.release(copy);
      return nullptr;
    }
    for (int32_t i = 0; i < record->accountCount; ++i) {
      copy->accounts[i] = nullptr;
      // The count grows with the slots that are set, so it does not cover a slot without a value.
      // Source entries {first, null, third} give a copy with a record, a null and a record, and
      // count 3.
      ++copy->accountCount;
      const HTTPS_EMail_NewAccount* from = record->accounts[i];
      if (!from) continue;
      HTTPS_EMail_NewAccount* entry = HTTPS_EMail_NewAccount_New();
      // Lack of memory for one account leaves its slot null and does not end the copy; callers
      // have to allow for null slots.
      if (!entry) continue;
      entry->accountid = webservo::DupText(from->accountid);
      entry->account = webservo::DupText(from->account);
      copy->accounts[i] = entry;
    }
  }
  return copy;
}

// Follows HTTPS_EMail_New_Dup: texts first, then new item records. Fields not named here stay at
// zero in the copy, so a new field of the record has to be added by hand.
HTTPS_DocTransfer* HTTPS_DocTransfer_Dup(const HTTPS_DocTransfer* record) {
  if (!record) return nullptr;
  HTTPS_DocTransfer* copy = HTTPS_DocTransfer_New();
  if (!copy) return nullptr;
  copy->cid = webservo::DupText(record->cid);
  copy->depts = webservo::DupText(record->depts);
  copy->dutys = webservo::DupText(record->dutys);
  copy->users = webservo::DupText(record->users);
  copy->comment = webservo::DupText(record->comment);
  // itemCount is taken over only together with the items, so a count without an array does not
  // reach the copy.
  if (record->items && record->itemCount > 0) {
    copy->items = static_cast<HTTPS_DocTransferItem**>(
        PALA_MallocMemory(sizeof(HTTPS_DocTransferItem*) * static_cast<size_t>(record->itemCount)));
    if (!copy->items) {
      // Frees the five texts copied so far along with the record.
      copy->head.release(copy);
      return nullptr;
    }
    for (int32_t i = 0; i < record->itemCount; ++i) {
      copy->items[i] = nullptr;
      ++copy->itemCount;
      const HTTPS_DocTransferItem* from = record->items[i];
      if (!from) continue;
      HTTPS_DocTransferItem* item = HTTPS_DocTransferItem_New();
      if (!item) continue;
      item->id = webservo::DupText(from->id);
      item->type = webservo::DupText(from->type);
      // From here the item's single reference belongs to the copy, whose release ends it.
      copy->items[i] = item;
    }
  }
  return copy;
}

#define WEBSERVO_DEFINE_DUP(T) \
  T* T##_Dup(const T* record) { return webservo::Dup<T>(record); }
// Only types whose listed members are texts belong in this list. The three with a _Dup written out
// above must stay off it, or the name would be defined twice.
WEBSERVO_DUP_TYPES(WEBSERVO_DEFINE_DUP)
#undef WEBSERVO_DEFINE_DUP

}  // extern "C"
