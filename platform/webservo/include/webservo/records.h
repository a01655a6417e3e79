// Result and input records of the web requests. Each begins with the shared record head
// (HTTPS_RecordHead); `_New` makes one zeroed record holding its creator's reference.
// Texts are wide texts and arrays are blocks of record pointers, all owned by the record
// and allocated with the tracked heap (heapwell); the last release frees them (array
// elements through their own release), then the record.
#pragma once

#include <cstdint>

#include "webservo/webservo.h"

// ---- Web login and URL configuration ----
struct HTTPS_WebLoginInfo {
  // The head has to stay the first member: the address of a plain structure is also the address of
  // its first member, so code that knows nothing of the concrete record can still reach the head.
  // Putting a field in front of it would break that for this type alone, without a compile error.
  HTTPS_RecordHead head;
  // Texts start as null in a fresh record, and a text nobody fills in stays null. Readers
  // therefore have to tell null from an empty text before they measure or copy it.
  WCHAR* jid;
  WCHAR* account;
  WCHAR* name;
  int64_t mgtTime;
  WCHAR* token;
  int32_t tokenDuration;
  WCHAR* mgtFileServer;
  WCHAR* mgtPreviewServer;
  WCHAR* urlConfigVer;
  WCHAR* mgtSite;
  int32_t pwdInit;
  int32_t pwdWeak;
};

// Element type of HTTPS_UrlConfig.dns. The address is kept as text, so it has to be parsed before
// it can go into a socket structure.
struct HTTPS_Dns {
  HTTPS_RecordHead head;
  WCHAR* domain;
  WCHAR* ip;
};

// Element type of HTTPS_UrlConfig.modules, tying one id to one address. Both are separate heap
// texts, so replacing one means freeing the old block first.
struct HTTPS_ModuleUrl {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* url;
};

struct HTTPS_IPService {
  HTTPS_RecordHead head;
  WCHAR* name;
  WCHAR* proto;
  WCHAR* host;
  // Held in 32 bits, although a TCP or UDP port ends at 65535. Check the range before narrowing
  // it: 65561 cut to 16 bits becomes 25, a valid-looking but different port.
  uint32_t port;
};

struct HTTPS_Webservo {
  HTTPS_RecordHead head;
  WCHAR* name;
  WCHAR* url;
};

// Four independent lists share this record, each with its own count. A list with no entries has
// count 0 and its pointer may be null, so loops should be driven by the count and not by the
// pointer.
struct HTTPS_UrlConfig {
  HTTPS_RecordHead head;
  WCHAR* ver;
  WCHAR* defaultUrl;
  // A block of pointers, not a block of structures: dns[1] is the second pointer, and its target
  // is a separately allocated record. The count gives the number of pointers, so the block takes
  // dnsCount * sizeof(HTTPS_Dns*) bytes.
  HTTPS_Dns** dns;
  int32_t dnsCount;
  HTTPS_ModuleUrl** modules;
  int32_t moduleCount;
  HTTPS_IPService** ipServices;
  int32_t ipServiceCount;
  HTTPS_Webservo** httpServices;
  int32_t httpServiceCount;
};

// ---- Embedded web pages ----
struct HTTPS_GetH5KeldaAuthInfo {
  HTTPS_RecordHead head;
  // One text taken as a whole; nothing here splits it into fields, so a reader that needs a part
  // of it has to parse it.
  WCHAR* authInfo;
};

// ---- Adverts ----
// What the main client tells the library about its advert requests; only the first text is
// looked at here.
struct SAdvertRequestInfo {
  HTTPS_RecordHead head;
  WCHAR* text;
};

// ---- Download by URL ----
struct SUrlDownloadOutputInfo {
  HTTPS_RecordHead head;
  // Raw bytes, not text. A zero byte may occur inside the data and no terminator is promised, so
  // length is the sole measure of where the block ends.
  BYTE* data;
  // Signed 32 bits limit one download held in memory to 2147483647 bytes, one byte short of 2 GiB.
  // A size computed in 64 bits needs a check before it is stored here.
  int32_t length;
};

// ---- E-mail ----
// One account of a new-mail notice (input of the new-mail request).
struct HTTPS_EMail_NewAccount {
  HTTPS_RecordHead head;
  WCHAR* accountid;
  WCHAR* account;
};

struct HTTPS_EMail_New {
  HTTPS_RecordHead head;
  WCHAR* jid;
  // The count covers the null slots too. With three slots of which the second is null,
  // accountCount is 3, and a loop has to skip slot 1 rather than stop there.
  HTTPS_EMail_NewAccount** accounts;  // entries may be null
  int32_t accountCount;
};

// Element type of HTTPS_EMail_Accounts.accounts. It holds the password as ordinary text, so keep
// the record out of logs and dumps.
struct HTTPS_EMail_Account {
  HTTPS_RecordHead head;
  WCHAR* account;
  WCHAR* pwd;
  WCHAR* protocol;
  WCHAR* addr;
  WCHAR* reserved;
  WCHAR* accountid;
  // 16 bits, unlike the 32-bit port of HTTPS_IPService. A larger number is cut without notice on
  // assignment, so validate the value while it is still in its wider type.
  uint16_t port;
  uint32_t tls;
};

struct HTTPS_EMail_Accounts {
  HTTPS_RecordHead head;
  WCHAR* version;
  // The three intervals are plain numbers with no unit in their names. A fresh record has them at
  // 0, so a timer fed from here needs a rule for 0 or it may fire without pause.
  int32_t queryInterval;
  int32_t statusInterval;
  int32_t retryInterval;
  WCHAR* token;
  WCHAR* addr;
  HTTPS_EMail_Account** accounts;
  int32_t accountCount;
};

// Shares token, addr, version and retryInterval with HTTPS_EMail_Accounts but has a different
// member order. The two must be copied field by field; a cast between them would read the wrong
// members.
struct HTTPS_EMail_New_Back {
  HTTPS_RecordHead head;
  WCHAR* token;
  WCHAR* addr;
  WCHAR* version;
  int32_t retryInterval;
  int32_t configChange;
};

struct HTTPS_EMail_SYNC_Status {
  HTTPS_RecordHead head;
  WCHAR* token;
  WCHAR* version;
  WCHAR* addr;
  int32_t keepRecv;
};

struct HTTPS_EMail_Free_Permissions {
  HTTPS_RecordHead head;
  WCHAR* token;
  WCHAR* addr;
};

// ---- Account service ----
struct HTTPS_AccountLoginInfo {
  HTTPS_RecordHead head;
  // A fresh record has code 0, which cannot be told apart from an answer that really said 0. Code
  // that treats 0 specially has to know that the field was filled.
  int32_t code;
  WCHAR* msession;
  // "user"
  WCHAR* companyId;
  WCHAR* userId;
  WCHAR* userName;
  WCHAR* userToken;
  // "personAccount"
  WCHAR* newUid;
  WCHAR* personToken;
  WCHAR* url;
};

// Element type of HTTPS_AccountInvitationListInfo.list, describing one company together with who
// sent the invitation.
struct HTTPS_AccountCorpInfo {
  HTTPS_RecordHead head;
  WCHAR* cid;
  WCHAR* name;
  WCHAR* shortName;
  int32_t status;
  int64_t time;
  WCHAR* memo;
  WCHAR* companyCode;
  WCHAR* inviter;
};

struct HTTPS_AccountInvitationListInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  // Holds count entries. The list owns a reference to each, so a caller who wants to keep one
  // company after releasing the list must take a reference of its own first.
  HTTPS_AccountCorpInfo** list;
  int32_t count;
};

struct HTTPS_AccountAgreeInvitationInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  // Login data in text form, separate from the status in code and msg. It can be null while code
  // is set, so look at both before using it.
  WCHAR* loginStr;
};

struct HTTPS_AccountGetAccountInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* sex;
  WCHAR* username;
  WCHAR* phone;
  WCHAR* email;
  WCHAR* newUid;
  // Kept next to img because the picture travels as text; the type is needed to interpret what img
  // holds.
  WCHAR* imgType;
  WCHAR* img;
};

struct HTTPS_AccountUpdateAccountInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* newUid;
};

struct HTTPS_AccountTakeTokenInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* token;
};

// ---- Network disk ----
// Seven right-code flags, in the order of the codes 1, 6, 2, 3, 4, 5, 7.
struct HTTPS_DiskRights {
  // Member order differs from code order, so positional initialisation or treating the block as an
  // array needs care. The second flag, at byte offset 4, belongs to code 6, and the third, at
  // offset 8, to code 2. The structure has no record head: it is embedded by value, is not
  // reference counted, and is missing from the record list below for that reason.
  int32_t code1;
  int32_t code6;
  int32_t code2;
  int32_t code3;
  int32_t code4;
  int32_t code5;
  int32_t code7;
};

// Shared by single owners such as createUser and by user lists. A user who appears in two places
// needs one reference per place, because each owner releases its entries; with one reference for
// two owners the second release would touch freed memory.
struct HTTPS_User {
  HTTPS_RecordHead head;
  WCHAR* jid;
  WCHAR* name;
};

struct HTTPS_DiskFolderPath {
  HTTPS_RecordHead head;
  // The position is stored in the entry itself, apart from its slot in the paths array. Sorting or
  // filtering the array leaves this value unchanged.
  int32_t index;
  WCHAR* id;
  WCHAR* idType;
  WCHAR* name;
};

// Input of the disk creation and edit requests.
struct HTTPS_DiskOperate {
  HTTPS_RecordHead head;
  WCHAR* name;
  WCHAR* desc;
  // Despite the plural names, the three user members are one text each, with no count beside them.
  // HTTPS_DiskDetail, by contrast, has arrays of HTTPS_User, so its lists cannot be assigned here
  // and have to be turned into text first.
  WCHAR* readUsers;
  WCHAR* writeUsers;
  WCHAR* principalUsers;
};

struct HTTPS_DiskManager {
  HTTPS_RecordHead head;
  int32_t manager;
  WCHAR* redirectUrl;
};

struct HTTPS_DiskDetail {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* idType;
  // A single owned record, null until set. Test it before reading jid or name, since the other
  // members can be filled while this one is missing.
  HTTPS_User* createUser;
  WCHAR* name;
  WCHAR* desc;
  int32_t sort;
  int64_t space;
  // 64 bits here, but 32 bits in HTTPS_DiskFolderInfo and HTTPS_DiskFolderDetail. Moving a value
  // from here into one of those needs a range check.
  int64_t fileSize;
  int64_t folderSize;
  int64_t createTime;
  int64_t updateTime;
  // The first of seven user lists, each with its own count. Where HTTPS_DiskInfo answers with
  // seven flags, this record names the users, so the two describe permissions from opposite sides
  // and cannot be copied into each other.
  HTTPS_User** previewUsers;
  int32_t previewUserCount;
  HTTPS_User** editUsers;
  int32_t editUserCount;
  HTTPS_User** uploadUsers;
  int32_t uploadUserCount;
  HTTPS_User** downloadUsers;
  int32_t downloadUserCount;
  HTTPS_User** deleteUsers;
  int32_t deleteUserCount;
  HTTPS_User** linkUsers;
  int32_t linkUserCount;
  HTTPS_User** responsibleUsers;
  int32_t responsibleUserCount;
};

struct HTTPS_DiskInfo {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* idType;
  HTTPS_User* createUser;
  WCHAR* name;
  WCHAR* desc;
  int32_t sort;
  WCHAR* version;
  int64_t createTime;
  int64_t updateTime;
  // Embedded by value: it lives and dies with the disk record, and copying it is a plain structure
  // assignment with nothing to free.
  HTTPS_DiskRights rights;
};

struct HTTPS_DiskGetList {
  HTTPS_RecordHead head;
  // Separate from diskCount and possibly larger when the answer is one page of several. For 45
  // disks at 20 a page, total can be 45 while diskCount is 20; looping to total would run past the
  // array.
  int64_t total;
  int32_t pageNo;
  int32_t pageSize;
  WCHAR* version;
  HTTPS_DiskInfo** disks;
  int32_t diskCount;
};

// A disk or a folder in a tree listing.
struct HTTPS_DiskNode {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* idType;
  WCHAR* name;
  HTTPS_DiskRights rights;
};

struct HTTPS_DiskGetSubList {
  HTTPS_RecordHead head;
  // Disks and folders sit in one list, so idType is what tells them apart, not the element type.
  HTTPS_DiskNode** nodes;
  int32_t nodeCount;
};

struct HTTPS_DiskFolder {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* idType;
  WCHAR* name;
};

// Files and folders share this element type. Its list in HTTPS_DiskFolderList is named files, yet
// an entry can be a folder, so look at the entry before treating it as a file.
struct HTTPS_DiskFolderInfo {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* idType;
  WCHAR* name;
  int32_t file;
  WCHAR* type;
  WCHAR* version;
  HTTPS_User* createUser;
  int64_t createTime;
  int64_t updateTime;
  // These two sizes are signed 32-bit numbers while space is 64-bit. Assigning 3000000000 gives
  // -1294967296 on the usual two's-complement compilers, so larger values must be caught before
  // they get here.
  int32_t folderSize;
  int32_t fileSize;
  int64_t space;
};

struct HTTPS_DiskFolderList {
  HTTPS_RecordHead head;
  int64_t total;
  int32_t pageNo;
  int32_t pageSize;
  // The rights for the disk as a whole, held once per page. The entries in files carry no rights
  // of their own.
  HTTPS_DiskRights diskRights;
  HTTPS_DiskFolderInfo** files;
  int32_t fileCount;
};

struct HTTPS_DiskFolderDetail {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* idType;
  WCHAR* name;
  HTTPS_User* createUser;
  int64_t createTime;
  int64_t updateTime;
  int32_t folderSize;
  int32_t fileSize;
  int64_t space;
  // The way from the disk down to this folder is a list of separate records. Each has its own
  // index, so its place can be read from the entry as well as from the slot.
  HTTPS_DiskFolderPath** paths;
  int32_t pathCount;
};

// Input of the upload report (targetId, targetType, forceReplace) and of the content update
// (msgReceivers, sendEmail, sendVuv, remark); id is the target or the file.
struct HTTPS_DiskFileOperate {
  // One record serves two requests, so members that belong to the other use simply keep their null
  // or zero. A null targetType, for instance, is normal for a content update and no sign of a
  // broken record.
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* targetType;
  WCHAR* name;
  int64_t fileSize;
  WCHAR* fsid;
  WCHAR* token;
  int32_t forceReplace;
  WCHAR* msgReceivers;
  int32_t sendEmail;
  int32_t sendVuv;
  WCHAR* remark;
};

struct HTTPS_DiskFileCopy {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* targetId;
  WCHAR* targetType;
  // An int used as a flag: test it for non-zero rather than comparing it with 1.
  int32_t forceReplace;
};

// One access to a document: who, when and of which type. HTTPS_DiskFileInfo and HTTPS_DocAttribute
// both use it for their records lists.
struct HTTPS_DocReadRecord {
  HTTPS_RecordHead head;
  WCHAR* jid;
  WCHAR* username;
  int64_t time;
  int32_t type;
};

// Used for a single file, for its history and for search hits alike. Lists that one use does not
// fill have count 0, so do not take an empty paths or records list as proof that the file has
// none.
struct HTTPS_DiskFileInfo {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* type;
  WCHAR* name;
  WCHAR* version;
  HTTPS_User* createUser;
  int64_t createTime;
  int64_t updateTime;
  int64_t space;
  WCHAR* remark;
  HTTPS_DiskRights rights;
  HTTPS_DiskFolderPath** paths;
  int32_t pathCount;
  HTTPS_DocReadRecord** records;
  int32_t recordCount;
};

struct HTTPS_DiskFileHistory {
  HTTPS_RecordHead head;
  // Versions of a file are told apart by the version text of each entry, as they all use the
  // ordinary file record.
  HTTPS_DiskFileInfo** files;
  int32_t fileCount;
};

// One file handed over: "id" and "type".
struct HTTPS_DocTransferItem {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* type;
};

// Input of the hand-over of files to departments, duties and users.
struct HTTPS_DocTransfer {
  HTTPS_RecordHead head;
  WCHAR* cid;
  // The three receiver groups are single texts without counts, unlike items. Any of them may be
  // null when that group is not addressed.
  WCHAR* depts;
  WCHAR* dutys;
  WCHAR* users;
  WCHAR* comment;
  // Null slots count towards itemCount. Because the entries are records of their own, copying the
  // pointer block alone would leave two owners with one reference, which is why this type has its
  // own hand-declared copy function.
  HTTPS_DocTransferItem** items;  // entries may be null
  int32_t itemCount;
};

struct HTTPS_SearchDisk {
  HTTPS_RecordHead head;
  // Same width as nextStart in HTTPS_SearchDiskList, so the position an answer gives can go into
  // the following request without loss.
  int64_t startCount;
  int32_t pageSize;
  WCHAR* key;
  int32_t isTitle;
  WCHAR* from;
  WCHAR* cabinetId;
  WCHAR* fileType;
};

struct HTTPS_DiskFileCheck {
  HTTPS_RecordHead head;
  WCHAR* parentId;
  WCHAR* parentType;
  WCHAR* fileName;
  int64_t fileSize;
};

struct HTTPS_SearchDiskList {
  HTTPS_RecordHead head;
  int64_t total;
  // Where a following request can start, as opposed to fileCount, which gives the entries in this
  // answer. The two need not differ by a fixed page size.
  int64_t nextStart;
  HTTPS_DiskFileInfo** files;
  int32_t fileCount;
};

// Input of the upload-token request and of the disk upload task.
struct HTTPS_FT_UploadFile {
  HTTPS_RecordHead head;
  WCHAR* taskId;
  WCHAR* sid;
  WCHAR* localPath;
  WCHAR* fileName;
  int64_t fileSize;
  WCHAR* md5;
  // Bytes already sent, kept in the input record so that a task can begin part-way. It should lie
  // between 0 and fileSize; a value above fileSize would leave a negative remainder.
  int64_t transferredSize;
  int32_t maxAttempts;
  int32_t retryInterval;
};

// Input of the download-token request and of the disk download task.
struct HTTPS_FT_DownloadFile {
  HTTPS_RecordHead head;
  WCHAR* taskId;
  WCHAR* fileId;
  WCHAR* fileName;
  int64_t fileSize;
  WCHAR* md5;
  // Two paths are held apart: the data can be gathered under tempPath and the finished file placed
  // at finalPath, so a half-written file does not appear under its final name.
  WCHAR* finalPath;
  WCHAR* tempPath;
  int64_t transferredSize;
  int32_t maxAttempts;
  int32_t retryInterval;
};

struct HTTPS_FS_StartInfo {
  HTTPS_RecordHead head;
  WCHAR* fsid;
  // Keeps the later members at fixed offsets for code built against this structure. On a 64-bit
  // build the 16 reserved bytes, uploadState and 4 bytes of padding put uploadUrl 24 bytes after
  // the end of fsid; removing the array would shift everything behind it.
  int32_t reserved[4];
  int32_t uploadState;  // not filled from the answer
  WCHAR* uploadUrl;
  WCHAR* queryUrl;
  WCHAR* token;
};

struct HTTPS_FR_StartInfo {
  HTTPS_RecordHead head;
  WCHAR* fsid;
  int32_t reserved;
  WCHAR* downUrl;
  WCHAR* md5Url;
  // Again a place holder in the layout, here 8 bytes between the addresses and the token. Leave it
  // in place even though no member refers to it.
  int32_t reserved2[2];
  WCHAR* token;
};

// Status of a disk transfer task (result of types 42 and 43).
struct HTTPS_FT_TransStatus {
  HTTPS_RecordHead head;
  WCHAR* taskId;
  WCHAR* sid;
  WCHAR* token;
  int32_t status;
};

// Progress of a disk transfer task (result of types 44 and 45).
struct HTTPS_FT_TransProgress {
  HTTPS_RecordHead head;
  WCHAR* taskId;
  WCHAR* sid;
  int64_t fileSize;
  int64_t transferred;
  int64_t transferred2;
};

// ---- Documents ----
// Input of the document list and search.
struct HTTPS_GetDocList {
  HTTPS_RecordHead head;
  // Takes over nextStart of HTTPS_DocList for the next page; both are 64-bit.
  int64_t startCount;
  int32_t pageMax;
  WCHAR* key;
  int32_t isTitle;
  WCHAR* from;
  int32_t isAll;
  WCHAR* module;
};

// Input of the attribute query (hasRecord as the caller wants) and of the access-record query.
struct HTTPS_GetDocAttribute {
  HTTPS_RecordHead head;
  WCHAR* id;
  int32_t hasRecord;
};

struct HTTPS_DocToDisk {
  HTTPS_RecordHead head;
  WCHAR* targetId;
  WCHAR* targetType;
  WCHAR* attachId;
  WCHAR* attachType;
  int32_t forceReplace;
};

struct HTTPS_DocInfo {
  HTTPS_RecordHead head;
  WCHAR* filename;
  int64_t size;
  WCHAR* id;
  int64_t createTime;
  WCHAR* jid;
  WCHAR* createUsername;
  WCHAR* downurl;
  WCHAR* type;
};

struct HTTPS_DocList {
  HTTPS_RecordHead head;
  int64_t total;
  int64_t nextStart;
  HTTPS_DocInfo** files;
  int32_t fileCount;
};

// Repeats the members of HTTPS_DocInfo but not in the same order: type comes before downurl here
// and after it there. Copy by member name, not as a block.
struct HTTPS_DocAttribute {
  HTTPS_RecordHead head;
  WCHAR* filename;
  int64_t size;
  WCHAR* id;
  int64_t createTime;
  WCHAR* jid;
  WCHAR* createUsername;
  WCHAR* type;
  WCHAR* hashcode;
  WCHAR* downurl;
  WCHAR* preurl;
  HTTPS_User** receivers;
  int32_t receiverCount;
  HTTPS_DocReadRecord** records;
  int32_t recordCount;
};

// ---- Partner companies ----
struct MGTS_PartnerAgreeOrRejectArg {
  HTTPS_RecordHead head;
  WCHAR* targetCid;
  int32_t status;
  WCHAR* requestUid;
  WCHAR* extra;  // not sent; returns to the caller with the user data
};

struct MGTS_PartnerFriendCompanyListArg {
  HTTPS_RecordHead head;
  int32_t currPage;
  int32_t pageSize;
  WCHAR* uid;
  int32_t type;
  int32_t index;
};

// The envelope of every partner answer.
struct MGTS_PartnerMeta {
  HTTPS_RecordHead head;
  WCHAR* ns;
  WCHAR* type;
  // The code of the envelope. HTTPS-level success, this code and the code of the enclosing result
  // are different things; a check should say which of them it reads.
  uint32_t code;
};

struct MGTS_PartnerApplyResult {
  HTTPS_RecordHead head;
  // Null in a fresh record, so the envelope has to be tested before its code is read. The record's
  // own code below is separate from meta->code and can differ from it.
  MGTS_PartnerMeta* meta;
  uint32_t code;
  WCHAR* message;
};

struct MGTS_PartnerAgreeOrReject {
  HTTPS_RecordHead head;
  MGTS_PartnerMeta* meta;
  uint32_t code;
  WCHAR* message;
};

struct MGTS_PartnerCompanySettings {
  HTTPS_RecordHead head;
  MGTS_PartnerMeta* meta;
  WCHAR* checkStatus;
};

struct MGTS_PartnerCompany {
  HTTPS_RecordHead head;
  WCHAR* companyId;
  WCHAR* companyCode;
  WCHAR* companyName;
  int32_t requestStatus;
  WCHAR* shortName;
  WCHAR* regionName;
  uint8_t verified;
};

struct MGTS_PartnerFriendCompanyList {
  HTTPS_RecordHead head;
  MGTS_PartnerMeta* meta;
  uint32_t total;
  // Unsigned, while the request record has a signed currPage. In a mixed comparison the signed
  // side is converted, so -1 would count as 4294967295 and compare as larger than any real page.
  uint32_t currPage;
  uint32_t number;
  uint32_t index;
  uint8_t more;
  MGTS_PartnerCompany** companies;
  int32_t companyCount;
};

// Input of the download by URL: the caller's own values ride along with the address.
struct SUrlDownloadInputInfo {
  HTTPS_RecordHead head;
  // Pointer-sized integers, so a handle or pointer fits on 32-bit and 64-bit builds. As plain
  // numbers they carry no ownership: whatever they refer to must be kept alive by the caller until
  // the result has come back.
  intptr_t context[4];
  WCHAR* url;
};

// ---- Portal, DDS configuration, group QR code, switches, helper pages ----
struct HTTPS_DDSConfigInfo {
  HTTPS_RecordHead head;
  // A text, unlike the numeric code of the account records. Comparing it with 0 tests for a null
  // pointer, not for code zero; the characters have to be compared instead.
  WCHAR* code;
  WCHAR* msg;
  WCHAR* ddsUrl;
  uint32_t dayTimes;
  uint32_t randomTime;
  WCHAR* week;
  WCHAR* firstTime;
  WCHAR* firstTabIndex;
  WCHAR* secondFirstLimit;
  WCHAR* secondTime;
  WCHAR* secondBetween;
  WCHAR* secondTabIndex;
  WCHAR* customAm;
  WCHAR* customPm;
  WCHAR* customLoginTimes;
  WCHAR* customTabIndex;
};

struct HTTPS_GroupQR {
  HTTPS_RecordHead head;
  WCHAR* groupId;
  WCHAR* qrCode;
  int64_t timeline;
};

struct SSwitchInfo {
  HTTPS_RecordHead head;
  WCHAR* name;
  uint32_t flag;
};

struct SAdvertSwitchInfo {
  HTTPS_RecordHead head;
  WCHAR* key;
  WCHAR* ver;
  // The count includes null slots, so check each entry before reading its name or flag.
  SSwitchInfo** switches;  // entries may be null
  int32_t switchCount;
};

struct SSwitchConfigInfo {
  HTTPS_RecordHead head;
  // A wrapper with one level beneath it: the switches are reached through advert, which is null
  // until it is set.
  SAdvertSwitchInfo* advert;
};

struct SQuorvelHelperSingleInfo {
  HTTPS_RecordHead head;
  WCHAR* titleZhCn;
  WCHAR* titleZhTw;
  WCHAR* titleEnUs;
  WCHAR* url;
};

struct SQuorvelHelperConfig {
  HTTPS_RecordHead head;
  // The parent entry and its children use the same element type, and that type has no children of
  // its own, so the tree is exactly two levels deep and needs no recursion.
  SQuorvelHelperSingleInfo* info;
  SQuorvelHelperSingleInfo** children;  // entries may be null
  int32_t childCount;
};

struct SQuorvelHelperInfo {
  HTTPS_RecordHead head;
  WCHAR* version;
  SQuorvelHelperConfig** configs;
  int32_t configCount;
  WCHAR* answer;
};

// ---- Advert requests and answers ----
struct HTTPS_Advert_Size {
  HTTPS_RecordHead head;
  uint32_t width;
  uint32_t height;
};

struct HTTPS_Advert_Geo {
  HTTPS_RecordHead head;
  // Single precision is coarse for coordinates. Near 116.4 degrees neighbouring values are about
  // 0.0000076 degrees apart, a little under a metre on the ground at the equator, so do not expect
  // a double to survive the round trip unchanged.
  float latitude;
  float longitude;
  uint32_t accuracy;
  int32_t type;
};

struct HTTPS_Advert_App {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* name;
  WCHAR* version;
  WCHAR** categories;  // texts, entries may be null
  int32_t categoryCount;
};

struct HTTPS_Advert_Device {
  HTTPS_RecordHead head;
  WCHAR* did;
  WCHAR* ua;
  WCHAR* ip;
  HTTPS_Advert_Geo* geo;
  WCHAR* mac;
  WCHAR* ipv6;
  WCHAR* carrier;
  WCHAR* language;
  WCHAR* vendor;
  WCHAR* model;
  int32_t ost;
  WCHAR* osv;
  int32_t connType;
  int32_t deviceType;
  int32_t carrierType;
  HTTPS_Advert_Size* size;
};

struct HTTPS_Advert_Adslot {
  HTTPS_RecordHead head;
  WCHAR* id;
  int32_t adType;
  int32_t pos;
  HTTPS_Advert_Size** acceptedSizes;
  int32_t acceptedSizeCount;
  // One block of plain numbers, not of pointers: three entries take 12 bytes. There is nothing to
  // release per element, in contrast to acceptedSizes above it.
  int32_t* creativeTypes;  // values
  int32_t creativeTypeCount;
  int32_t* interactionTypes;  // values
  int32_t interactionTypeCount;
  int64_t minimumCpm;
};

struct HTTPS_Advert_Impression {
  HTTPS_RecordHead head;
  HTTPS_Advert_Adslot* adslot;
};

struct HTTPS_Advert_AdRequest {
  HTTPS_RecordHead head;
  // The parts of the request hang off this record as owned sub-records. Each is null until set, so
  // reading imp->adslot needs a test of imp and then of adslot.
  HTTPS_Advert_Impression* imp;
  HTTPS_Advert_App* app;
  HTTPS_Advert_Device* device;
  WCHAR* dfmt;
  WCHAR* cid;
  WCHAR* uid;
};

struct HTTPS_Advert_Image {
  HTTPS_RecordHead head;
  WCHAR* url;
  int32_t width;
  int32_t height;
};

struct HTTPS_Advert_MaterialMeta {
  HTTPS_RecordHead head;
  uint32_t creativeType;
  uint32_t interactionType;
  HTTPS_Advert_Image* image;
  WCHAR* targetUrl;
  WCHAR* downloadUrl;
  WCHAR* title;
  WCHAR* description;
  // The elements of the four address lists are bare texts without a record head. They have to be
  // freed as heap blocks; passing one to a record release would read its characters as a head.
  WCHAR** winNoticeUrls;  // texts
  int32_t winNoticeUrlCount;
  WCHAR** showUrls;
  int32_t showUrlCount;
  WCHAR** clickUrls;
  int32_t clickUrlCount;
  WCHAR* ext;
  WCHAR** skipUrls;
  int32_t skipUrlCount;
  uint32_t auth;
  uint32_t cacheable;
};

struct HTTPS_Advert_Ad {
  HTTPS_RecordHead head;
  WCHAR* id;
  HTTPS_Advert_MaterialMeta* creative;
};

struct HTTPS_Advert_ButtonStyle {
  HTTPS_RecordHead head;
  WCHAR* fontcol;
  WCHAR* bgcol;
  WCHAR* bordercol;
};

struct HTTPS_Advert_SkipButton {
  HTTPS_RecordHead head;
  uint8_t showflag;
  HTTPS_Advert_ButtonStyle* style;
};

struct HTTPS_Advert_AdResponse {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* dspName;
  uint32_t expireTime;
  // The picture lies at the end of the chain ad, creative, image, and any link can be null. Test
  // each step in turn, since a filled id says nothing about the rest.
  HTTPS_Advert_Ad* ad;
  uint32_t displayTime;
  WCHAR* adslot;
  HTTPS_Advert_SkipButton* skip;
  uint32_t creativeType;
  uint8_t clientWatermark;
};

// A new record type must be added here and defined above the expansion below; otherwise no _New is
// declared for it. Adding it here yields only a declaration, so the function itself must be
// defined too or linking fails at its first use.
#define WEBSERVO_RECORD_TYPES(X)                                                                       \
  X(HTTPS_WebLoginInfo)                                                                               \
  X(HTTPS_Dns)                                                                                        \
  X(HTTPS_ModuleUrl)                                                                                  \
  X(HTTPS_IPService)                                                                                  \
  X(HTTPS_Webservo)                                                                                   \
  X(HTTPS_UrlConfig)                                                                                  \
  X(HTTPS_GetH5KeldaAuthInfo)                                                                         \
  X(SAdvertRequestInfo)                                                                               \
  X(SUrlDownloadOutputInfo)                                                                           \
  X(HTTPS_EMail_NewAccount)                                                                           \
  X(HTTPS_EMail_New)                                                                                  \
  X(HTTPS_EMail_Account)                                                                              \
  X(HTTPS_EMail_Accounts)                                                                             \
  X(HTTPS_EMail_New_Back)                                                                             \
  X(HTTPS_EMail_SYNC_Status)                                                                          \
  X(HTTPS_EMail_Free_Permissions)                                                                     \
  X(HTTPS_AccountLoginInfo)                                                                           \
  X(HTTPS_AccountCorpInfo)                                                                            \
  X(HTTPS_AccountInvitationListInfo)                                                                  \
  X(HTTPS_AccountAgreeInvitationInfo)                                                                 \
  X(HTTPS_AccountGetAccountInfo)                                                                      \
  X(HTTPS_AccountUpdateAccountInfo)                                                                   \
  X(HTTPS_AccountTakeTokenInfo)                                                                       \
  X(HTTPS_User)                                                                                       \
  X(HTTPS_DiskFolderPath)                                                                             \
  X(HTTPS_DiskOperate)                                                                                \
  X(HTTPS_DiskManager)                                                                                \
  X(HTTPS_DiskDetail)                                                                                 \
  X(HTTPS_DiskInfo)                                                                                   \
  X(HTTPS_DiskGetList)                                                                                \
  X(HTTPS_DiskNode)                                                                                   \
  X(HTTPS_DiskGetSubList)                                                                             \
  X(HTTPS_DiskFolder)                                                                                 \
  X(HTTPS_DiskFolderInfo)                                                                             \
  X(HTTPS_DiskFolderList)                                                                             \
  X(HTTPS_DiskFolderDetail)                                                                           \
  X(HTTPS_DiskFileOperate)                                                                            \
  X(HTTPS_DiskFileCopy)                                                                               \
  X(HTTPS_DocReadRecord)                                                                              \
  X(HTTPS_DiskFileInfo)                                                                               \
  X(HTTPS_DiskFileHistory)                                                                            \
  X(HTTPS_FT_UploadFile)                                                                              \
  X(HTTPS_FT_DownloadFile)                                                                            \
  X(HTTPS_FS_StartInfo)                                                                               \
  X(HTTPS_FR_StartInfo)                                                                               \
  X(HTTPS_FT_TransStatus)                                                                             \
  X(HTTPS_FT_TransProgress)                                                                           \
  X(HTTPS_DocTransferItem)                                                                            \
  X(HTTPS_DocTransfer)                                                                                \
  X(HTTPS_SearchDisk)                                                                                 \
  X(HTTPS_DiskFileCheck)                                                                              \
  X(HTTPS_SearchDiskList)                                                                             \
  X(HTTPS_GetDocList)                                                                                 \
  X(HTTPS_GetDocAttribute)                                                                            \
  X(HTTPS_DocToDisk)                                                                                  \
  X(HTTPS_DocInfo)                                                                                    \
  X(HTTPS_DocList)                                                                                    \
  X(HTTPS_DocAttribute)                                                                               \
  X(MGTS_PartnerAgreeOrRejectArg)                                                                     \
  X(MGTS_PartnerFriendCompanyListArg)                                                                 \
  X(MGTS_PartnerMeta)                                                                                 \
  X(MGTS_PartnerApplyResult)                                                                          \
  X(MGTS_PartnerAgreeOrReject)                                                                        \
  X(MGTS_PartnerCompanySettings)                                                                      \
  X(MGTS_PartnerCompany)                                                                              \
  X(MGTS_PartnerFriendCompanyList)                                                                    \
  X(SUrlDownloadInputInfo)                                                                            \
  X(HTTPS_DDSConfigInfo)                                                                              \
  X(HTTPS_GroupQR)                                                                                    \
  X(SSwitchInfo)                                                                                      \
  X(SAdvertSwitchInfo)                                                                                \
  X(SSwitchConfigInfo)                                                                                \
  X(SQuorvelHelperSingleInfo)                                                                         \
  X(SQuorvelHelperConfig)                                                                             \
  X(SQuorvelHelperInfo)                                                                                \
  X(HTTPS_Advert_Size)                                                                                \
  X(HTTPS_Advert_Geo)                                                                                 \
  X(HTTPS_Advert_App)                                                                                 \
  X(HTTPS_Advert_Device)                                                                              \
  X(HTTPS_Advert_Adslot)                                                                              \
  X(HTTPS_Advert_Impression)                                                                          \
  X(HTTPS_Advert_AdRequest)                                                                           \
  X(HTTPS_Advert_Image)                                                                               \
  X(HTTPS_Advert_MaterialMeta)                                                                        \
  X(HTTPS_Advert_Ad)                                                                                  \
  X(HTTPS_Advert_ButtonStyle)                                                                         \
  X(HTTPS_Advert_SkipButton)                                                                          \
  X(HTTPS_Advert_AdResponse)

extern "C" {
// Pastes the type name into the function name: HTTPS_Dns gives HTTPS_Dns* HTTPS_Dns_New();. With C
// linkage functions cannot be overloaded by parameters, so the type has to be part of the name.
#define WEBSERVO_DECLARE_NEW(T) T* T##_New();
WEBSERVO_RECORD_TYPES(WEBSERVO_DECLARE_NEW)
#undef WEBSERVO_DECLARE_NEW

// A copy of the advert request information (one reference), null for null.
SAdvertRequestInfo* SAdvertRequestInfo_Dup(const SAdvertRequestInfo* record);
// A deep copy of a new-mail notice (one reference), null for null or when memory is exhausted.
HTTPS_EMail_New* HTTPS_EMail_New_Dup(const HTTPS_EMail_New* record);
// Copies of the disk family's input records (texts copied; one reference), null for null.
#define WEBSERVO_DUP_TYPES(X) \
  X(HTTPS_DiskOperate)        \
  X(HTTPS_DiskFileOperate)    \
  X(HTTPS_DiskFileCopy)       \
  X(HTTPS_FT_UploadFile)      \
  X(HTTPS_FT_DownloadFile)    \
  X(HTTPS_SearchDisk)         \
  X(HTTPS_DiskFileCheck)      \
  X(HTTPS_GetDocList)         \
  X(HTTPS_DocToDisk)          \
  X(SUrlDownloadInputInfo)
// A deep copy of a hand-over record with its items.
HTTPS_DocTransfer* HTTPS_DocTransfer_Dup(const HTTPS_DocTransfer* record);
// For HTTPS_DiskFileCopy this gives HTTPS_DiskFileCopy* HTTPS_DiskFileCopy_Dup(const
// HTTPS_DiskFileCopy* record);. The source is const and the result is a separate record, so the
// caller releases both.
#define WEBSERVO_DECLARE_DUP(T) T* T##_Dup(const T* record);
// The types in this list hold just texts and plain values, with no sub-records. When one of them
// gains a text member, its copy has to duplicate that text; copying the pointer alone would make
// both records free the same block.
WEBSERVO_DUP_TYPES(WEBSERVO_DECLARE_DUP)
#undef WEBSERVO_DECLARE_DUP
}
