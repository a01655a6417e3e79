// The record exports, the identity setters and the request counter.
#include <cstdio>
#include <exception>

#include "StatRecord.h"
#include "SysInfo.h"
#include "journo/journo.h"
#include "metrix/metrix.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace metrix {
namespace {

// The record exports return this value whether the record was stored, dropped or could not be
// built, so a caller cannot read success from it.
constexpr int kRecordResult = -1;

// No exception leaves an export: a record that cannot be built is dropped.
template <class Fn>
int Guarded(int result, Fn&& fn) {
  // Standard exceptions end here, among them std::bad_alloc and the errors JsonCpp throws. The
  // result was fixed by the caller beforehand, so it is the same whether fn finished or stopped
  // halfway.
  try {
    fn();
  } catch (const std::exception&) {
  }
  return result;
}

// Gives 0 for a null text too, which CSysInfo ignores, so the earlier value stays in use.
int SetIdentity(CSysInfo::Identity which, const char* text) {
  return Guarded(0, [&] { CSysInfo::Instance().SetIdentity(which, text); });
}

// Returns a copy taken under the lock of CSysInfo, so the text stays valid when a setter replaces
// the value meanwhile.
std::string Id(CSysInfo::Identity which) { return CSysInfo::Instance().GetIdentity(which); }

// The envelope of a "pc.action" record; the payload holds the given entries, or is null
// when there are none.
void StoreAction(const char* payloadType, const Json::Value& entries) {
  CSysInfo& info = CSysInfo::Instance();
  // The order of the assignments below does not show in the output, because a JsonCpp object keeps
  // its members sorted by name.
  Json::Value record(Json::objectValue);
  record["sys_id"] = Id(CSysInfo::kSysId);
  record["os"] = "windows";
  record["os_version"] = info.OsVersion();
  record["app"] = "quorvel_vuv";
  record["client_version"] = Id(CSysInfo::kClientVersion);
  record["device"] = "";
  // Without the data manager CurrentStamp gives 0, which becomes the start of 1970 in local time:
  // "19700101000000000+0000" when the zone is UTC. StoreRecord asks for the time again for the
  // store's own stamp, so the two can differ slightly.
  record["stamp"] = StampText(CurrentStamp());
  record["aid"] = Id(CSysInfo::kNewUid);
  record["uid"] = Id(CSysInfo::kUid);
  record["cid"] = Id(CSysInfo::kCid);
  record["payload_type"] = payloadType;
  // Reached with no entries when METRIXA_RunLogEx gets "{}" or text it cannot use. The record is
  // still stored, with "payload":null.
  if (entries.empty()) {
    record["payload"] = Json::Value();
  } else {
    Json::Value payload(Json::objectValue);
    payload["logs"] = entries;
    record["payload"] = payload;
  }
  StoreRecord(u"pc.action", Serialize(record));
}

// Wraps the single entry in an array so that its payload has the same shape as one with many. Type
// "a" with content "b" gives {"logs":[{"content":"b","type":"a"}]}.
void StoreActionEntry(const char* payloadType, const Json::Value& entry) {
  Json::Value entries(Json::arrayValue);
  entries.append(entry);
  StoreAction(payloadType, entries);
}

// The identity and machine members a flat record of each kind starts from.
Json::Value FlatRecord(std::initializer_list<const char*> members) {
  CSysInfo& info = CSysInfo::Instance();
  Json::Value record(Json::objectValue);
  // Each name is turned into a std::string so that the comparisons below compare characters and
  // not pointers.
  for (const std::string name : members) {
    // A name without a branch here adds nothing and raises no error, so a new member needs both a
    // branch and an entry in the caller's list.
    if (name == "sys_id") record[name] = Id(CSysInfo::kSysId);
    else if (name == "os") record[name] = "windows";
    else if (name == "app") record[name] = "quorvel_vuv";
    else if (name == "os_version") record[name] = info.OsVersion();
    else if (name == "os_memory") record[name] = info.OsMemory();
    else if (name == "resolution") record[name] = info.Resolution();
    else if (name == "cpu") record[name] = info.Cpu();
    else if (name == "network_adapter") record[name] = info.NetworkAdapter();
    else if (name == "client_version") record[name] = Id(CSysInfo::kClientVersion);
    else if (name == "client_lang") record[name] = Id(CSysInfo::kClientLang);
    else if (name == "client_font") record[name] = Id(CSysInfo::kClientFont);
    else if (name == "session_id") record[name] = Id(CSysInfo::kSessionId);
    else if (name == "aid") record[name] = Id(CSysInfo::kNewUid);
    else if (name == "uid") record[name] = Id(CSysInfo::kUid);
    else if (name == "cid") record[name] = Id(CSysInfo::kCid);
  }
  // Added to every flat record, so callers do not list "stamp".
  record["stamp"] = StampText(CurrentStamp());
  return record;
}

// The format must take an int and then a string: the 0 after it fills %d and the text fills %s. A
// null pointer is replaced because %s must not receive one.
void LogSetting(const char* format, const char* text) {
  LOGA_logA("Metrix", __FILE__, __LINE__, __func__, "nontrace", "client_debug", 0, format, 0,
            text ? text : "(null)");
}

}  // namespace
}  // namespace metrix

using metrix::CSysInfo;
using metrix::Guarded;
using metrix::Text;

extern "C" {

// The setters only fill CSysInfo. A record takes the values held while it is built, so a later
// setter call does not change records already stored.
int WINAPI METRIXA_SetSysID(const char* text) { return metrix::SetIdentity(CSysInfo::kSysId, text); }
// The session enters the pc.errorlog and pc.checklog records; the "pc.action" envelope does not
// carry it.
int WINAPI METRIXA_SetSessionID(const char* text) { return metrix::SetIdentity(CSysInfo::kSessionId, text); }
int WINAPI METRIXA_SetUID(const char* text) { return metrix::SetIdentity(CSysInfo::kUid, text); }
int WINAPI METRIXA_SetCID(const char* text) { return metrix::SetIdentity(CSysInfo::kCid, text); }
int WINAPI METRIXA_SetClientVersion(const char* text) {
  return metrix::SetIdentity(CSysInfo::kClientVersion, text);
}
// Language and font enter only the pc.sysinfo record, so both must be set before METRIXA_SysInfo
// to appear in it.
int WINAPI METRIXA_SetClientLang(const char* text) { return metrix::SetIdentity(CSysInfo::kClientLang, text); }

int WINAPI METRIXA_SetClientFont(const char* text) {
  metrix::LogSetting("Metrix:SetClientFont[%d:%s]", text);
  return metrix::SetIdentity(CSysInfo::kClientFont, text);
}

// This value goes out as "aid", while "uid" comes from METRIXA_SetUID; the two are kept apart. The
// log line is written before the change and also for a null text, which then changes nothing.
int WINAPI METRIXA_SetNewUID(const char* text) {
  metrix::LogSetting("Metrix:SetNewUID[%d:%s]", text);
  return metrix::SetIdentity(CSysInfo::kNewUid, text);
}

// The first call reads the machine texts from the system and later calls mostly use the cached
// ones. The record holds no session, "aid", "uid" or "cid".
int WINAPI METRIXA_SysInfo() {
  return Guarded(metrix::kRecordResult, [] {
    Json::Value record = metrix::FlatRecord({"sys_id", "os", "app", "os_version", "os_memory", "resolution", "cpu",
                                             "network_adapter", "client_version", "client_lang", "client_font"});
    // Set here because FlatRecord has no branch for this name.
    record["enable_uac"] = CSysInfo::Instance().EnableUac();
    metrix::StoreRecord(u"pc.sysinfo", metrix::Serialize(record));
  });
}

int WINAPI METRIXA_ErrorLog(const char* error_type, int level, const char* module_name, const char* file_name,
                            const char* method_name, int file_line, const char* scene_id, const char* error_info) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value record = metrix::FlatRecord(
        {"sys_id", "os", "app", "os_version", "client_version", "session_id", "aid", "uid", "cid"});
    // Text turns a null argument into "", so the member is present as a string in every case;
    // building a std::string from null would be undefined.
    record["error_type"] = Text(error_type);
    // The level and the line number stay JSON numbers, unlike the texts around them.
    record["level"] = level;
    record["module_name"] = Text(module_name);
    record["file_name"] = Text(file_name);
    record["method_name"] = Text(method_name);
    record["file_line"] = file_line;
    record["scene_id"] = Text(scene_id);
    record["error_info"] = Text(error_info);
    metrix::StoreRecord(u"pc.errorlog", metrix::Serialize(record));
  });
}

int WINAPI METRIXA_UpdateLog(const char* from_version, const char* up_version, const char* up_src,
                             const char* up_type) {
  return Guarded(metrix::kRecordResult, [&] {
    // No "client_version" is taken from CSysInfo here; the versions before and after the update
    // come from the caller.
    Json::Value record = metrix::FlatRecord({"sys_id", "os", "app", "os_version", "aid", "uid", "cid"});
    record["from_version"] = Text(from_version);
    record["up_version"] = Text(up_version);
    record["up_src"] = Text(up_src);
    record["up_type"] = Text(up_type);
    metrix::StoreRecord(u"pc.updatelog", metrix::Serialize(record));
  });
}

int WINAPI METRIXA_CheckLog(const char* location, const char* function, const char* content) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value record =
        metrix::FlatRecord({"sys_id", "os", "app", "client_version", "session_id", "aid", "uid", "cid"});
    record["location"] = Text(location);
    record["function"] = Text(function);
    record["content"] = Text(content);
    metrix::StoreRecord(u"pc.checklog", metrix::Serialize(record));
  });
}

// Of the identities only "sys_id" and "client_version" are included, so the record names no user
// or session.
int WINAPI METRIXA_UserFeedbackLog(const char* type, const char* subject, const char* content) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value record = metrix::FlatRecord({"sys_id", "os", "app", "client_version"});
    record["type"] = Text(type);
    record["subject"] = Text(subject);
    record["content"] = Text(content);
    metrix::StoreRecord(u"pc.userfeedback", metrix::Serialize(record));
  });
}

// Stored as a "pc.action" record with payload type "run_log", the same as METRIXA_RunLogEx, but
// with exactly one entry.
int WINAPI METRIXA_RunLog(const char* type, const char* content) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value entry(Json::objectValue);
    entry["type"] = Text(type);
    entry["content"] = Text(content);
    metrix::StoreActionEntry("run_log", entry);
  });
}

// Turns each member of a JSON object into one entry. {"b":2,"a":true} gives type "a" with content
// "1", then type "b" with content "2".
int WINAPI METRIXA_RunLogEx(const char* json) {
  return Guarded(metrix::kRecordResult, [&] {
    const std::string text = Text(json);
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    Json::Value entries(Json::arrayValue);
    // The type is checked because member names exist only on objects. An array, a bare number or
    // broken JSON leaves the entries empty, and the record is then stored with a null payload.
    if (reader->parse(text.data(), text.data() + text.size(), &root, nullptr) && root.isObject()) {
      // getMemberNames gives the names in ascending byte order.
      for (const std::string& name : root.getMemberNames()) {
        Json::Value entry(Json::objectValue);
        entry["type"] = name;
        // Nested arrays and objects become "", so {"a":[1]} yields an entry of type "a" with empty
        // content.
        entry["content"] = metrix::ValueAsText(root[name]);
        entries.append(entry);
      }
    }
    metrix::StoreAction("run_log", entries);
  });
}

int WINAPI METRIXA_InterfaceLog(const char* type, const char* id, const char* time) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value entry(Json::objectValue);
    entry["type"] = Text(type);
    entry["id"] = Text(id);
    // The time is passed on as the caller's text, whereas METRIXA_IQResponseTimeout writes its
    // time as a number.
    entry["time"] = Text(time);
    metrix::StoreActionEntry("interface_log", entry);
  });
}

int WINAPI METRIXA_KeldaError(const char* type, const char* times, const char* requestId, const char* detail) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value entry(Json::objectValue);
    entry["type"] = Text(type);
    entry["times"] = Text(times);
    entry["requestId"] = Text(requestId);
    entry["detail"] = Text(detail);
    metrix::StoreActionEntry("kelda_error", entry);
  });
}

int WINAPI METRIXA_IQResponseTimeout(int connect_type, int ntype, const char* type, int errorcode, int time) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value entry(Json::objectValue);
    entry["connect_type"] = connect_type;
    entry["ntype"] = ntype;
    entry["type"] = Text(type);
    entry["time"] = time;
    entry["errorcode"] = errorcode;
    metrix::StoreActionEntry("iq_response_info", entry);
  });
}

// The wanted type comes first and the actual one second. Both are int, so the compiler does not
// notice swapped arguments.
int WINAPI METRIXA_ConnectTypeInfo(int set_connect_type, int connect_type) {
  return Guarded(metrix::kRecordResult, [&] {
    Json::Value entry(Json::objectValue);
    entry["connect_type"] = connect_type;
    entry["set_connect_type"] = set_connect_type;
    metrix::StoreActionEntry("connect_type_info", entry);
  });
}

// Builds no JSON record: it fills a request item and hands it straight to the store's update
// function. It returns 0 and not kRecordResult.
int WINAPI METRIXA_RunLogRqCount(int type, const char* name) {
  return Guarded(0, [&] {
    // Called for every finished request: the store is looked up once for both functions.
    HMODULE store = metrix::StoreModule();
    auto* update = metrix::CreateItem<IDBMetrix_RequestInfo>(store, u"IDBMetrix_RequestInfo");
    // Null when the store is not loaded or refuses the item; the request then goes uncounted.
    if (!update) return;
    update->SetCount(1);
    update->SetName(qv::Utf8ToUtf16(Text(name)).c_str());
    update->SetType(type);
    if (auto sync =
            metrix::StoreFunction<int (*)(IDBMetrix_RequestInfo*, void*)>(store, "DB_Sync_Metrix_UpdateRequestInfo"))
      sync(update, nullptr);
    // Releases the item whether or not the update function was found.
    update->Release();
  });
}

int WINAPI METRIXA_RunlogWithFileTrans(void*) { return 0; }

// StoreRecord gives this function to the arrays it creates with new, so the matching delete runs
// inside this library. A null array is harmless.
void WINAPI METRIXA_FreeInsetanceArray(CIPtrArrayBase* array) { delete array; }

}  // extern "C"
