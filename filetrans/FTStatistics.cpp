/*
 * Turns events of file transfer into run-log entries and hands them to Metrix. A maker builds a
 * RunLogEntry on its stack, which copies most texts and numbers into its own members, and Send
 * passes the record of pointers through BDFT_RunLogJson to the log and the library. Makers for
 * running tasks go through FileSendLogBy or FileRecvLogBy; those for requests fill an entry
 * straight from the input record. A value left at null, zero or -1 is missing from the JSON.
 * CFTSpeedMeter is fed separately: Start, AddBytes for each piece, then Finish before its speeds
 * are reported.
 */
#include "filetrans/FTStatistics.h"

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dispatch/OutgoingIq.h"
#include "core/http/SideLibraries.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTaskRecv.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

std::string SizeText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The hint buffer holds 49 bytes and its end mark; a longer hint is cut. "Fail to send file by ["
// takes 22 bytes, so a reason of up to 26 bytes keeps its closing bracket.
void SetHint(BDFTRunLogInfo& record, const char* hint) {
  if (!hint) return;
  std::strncpy(record.hint, hint, sizeof record.hint - 1);
  record.hint[sizeof record.hint - 1] = 0;
}

// Wide texts cut into the fixed narrow buffers the entries use.
std::string Narrow(const std::u16string& text, size_t bytes) {
  std::string utf8 = qv::Utf16ToUtf8(text);
  if (utf8.size() < bytes) return utf8;
  // The limit counts the terminator, and utf8[n] is the first byte to be dropped. While that is a
  // continuation byte the cut moves back, so no character is split: with a limit of 100 and a
  // three-byte character at 98 to 100, n goes from 99 to 98 and 98 bytes remain.
  size_t n = bytes - 1;
  while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  return utf8.substr(0, n);
}
std::string Narrow(const char16_t* text, size_t bytes) { return Narrow(std::u16string(qv::WideView(text)), bytes); }

// Looks the export up by ordinal at each call and hands its bare address to `call`, which has to
// cast it to the right signature. The answer is -1 when the module or the export is missing,
// otherwise what the function returned.
template <class F> int32_t CallMetrix(WORD ordinal, F&& call) {
  HMODULE module = NWO_MetrixModule();
  if (!module) return -1;
  void* fn = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  return fn ? call(fn) : -1;
}

}  // namespace

int64_t FT_NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CFTSpeedMeter::Start() {
  *this = CFTSpeedMeter();
  // The minimum starts high so that a slower measurement replaces it; starting from 0 it would
  // never change.
  minSpeed = 1048576000.0f;
  startTime = lastTime = FT_NowMicros();
}

// Rates the bytes moved since the previous call over the time since then, in bytes per second:
// 65536 bytes after 20000 microseconds give 3276800.
void CFTSpeedMeter::AddBytes(int64_t count) {
  const int64_t now = FT_NowMicros();
  int64_t elapsed = now - lastTime;
  // The wall clock can be set back. The piece is then neither rated nor counted, and lastTime
  // stays, so calls are skipped until the clock has reached it again.
  if (elapsed < 0) return;
  if (elapsed == 0) elapsed = 1;
  const float speed = static_cast<float>(static_cast<double>(count) * 1000000.0 / static_cast<double>(elapsed));
  if (speed > maxSpeed) maxSpeed = speed;
  if (speed < minSpeed) minSpeed = speed;
  lastTime = now;
  bytes += static_cast<float>(count);
}

// The average covers only the range moved in this run, so a resumed transfer isn't credited with
// the bytes before startOffset: from 1000000 to 5000000 in 2 seconds gives 2000000 bytes per
// second.
void CFTSpeedMeter::Finish(int64_t startOffset, int64_t endOffset) {
  int64_t elapsed = FT_NowMicros() - startTime;
  if (elapsed < 0) return;
  if (elapsed == 0) elapsed = 1;
  avgSpeed = static_cast<float>(static_cast<double>(endOffset - startOffset) * 1000000.0 / static_cast<double>(elapsed));
}

std::string BDFT_RunLogJson(const BDFTRunLogInfo& r, bool media) {
  Json::Value object(Json::objectValue);
  auto text = [&](const char* name, const char* value) {
    if (value && *value) object[name] = value;
  };
  text("ft_hint", r.hint);
  if (r.fileCount > 0) object["ft_file_count"] = r.fileCount;
  if (r.useLFS) object["ft_useLFS"] = true;
  text("ft_sid", r.sid);
  text("ft_img_id", r.imageId);
  // Form and file type are pointers so that a set 0 still appears and only a null one is left out,
  // unlike the counts and codes, where 0 means absent.
  if (r.formType) object["ft_form_type"] = *r.formType;
  if (r.fileType) object["ft_file_type"] = *r.fileType;
  if (r.errorCode != 0) object["ft_error_code"] = r.errorCode;
  text("ft_error_msg", r.errorMessage);
  text("ft_error_log", r.errorLog);
  if (r.sysErrorCode != 0) object["ft_sys_error_code"] = r.sysErrorCode;
  // -1 means that no method is given and writes nothing, while 0, the answer for an unknown
  // connect type, is written as "Unknown".
  if (r.method != -1) {
    switch (r.method) {
      // A task's transferName refines the HTTP entry: an upload through the curl sender shows
      // "CURL" here.
      case 1: object["ft_method"] = r.methodName && *r.methodName ? r.methodName : "HTTP"; break;
      case 2: object["ft_method"] = "TCP"; break;
      case 3: object["ft_method"] = "UDP"; break;
      default: object["ft_method"] = "Unknown"; break;
    }
  }
  text("ft_file_name", r.fileName);
  text("ft_file_hash", r.fileHash);
  if (r.fileSize) object["ft_file_size"] = SizeText(*r.fileSize);
  if (r.lastSize) object["ft_file_lastsize"] = SizeText(*r.lastSize);
  if (r.avgSpeed) object["ft_avg_speed"] = SizeText(*r.avgSpeed);
  object["ft_type"] = media ? "file_ftd" : "file_ft";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, object) + "\n";
}

// The text is logged first, so the entry can be read there even when Metrix is missing and the
// answer is -1.
int32_t BDFT_Metrix_RunLog(const BDFTRunLogInfo& record, bool media) {
  const std::string json = BDFT_RunLogJson(record, media);
  WL_LOG("client_debug", "%s", json.c_str());
  return CallMetrix(17, [&](void* fn) {
    return reinterpret_cast<int(WINAPI*)(const char*)>(fn)(json.c_str());
  });
}

int32_t FT_MetrixRunLog(const char* type, const char* content) {
  return CallMetrix(14, [&](void* fn) {
    return reinterpret_cast<int(WINAPI*)(const char*, const char*)>(fn)(type, content);
  });
}

int32_t BDFT_GetTransMethodBy(int32_t connectType) {
  switch (connectType) {
    case 4: return 1;
    case 2: return 2;
    case 0: return -1;
    default:
      WL_LOG("client_debug", "Unknown connect type[%d]", connectType);
      return 0;
  }
}

namespace {
// The protocol layer below sends restarted uploads; it records their starts through this.
const bool g_uploadStartRegistered = (NPF_SetUploadStartRecorder(&BDFT_SendFileStartRequest), true);

// One run-log entry: the record points into the texts and numbers the entry keeps, so an
// entry is built in place, filled and sent, never copied.
class RunLogEntry {
 public:
  explicit RunLogEntry(const char* hint) { SetHint(r_, hint); }
  RunLogEntry(const RunLogEntry&) = delete;
  RunLogEntry& operator=(const RunLogEntry&) = delete;

  // The record gets a pointer into the entry's own string, so the input text may go afterwards.
  // Changing the string means setting the pointer again, as this does. The limit of 129 leaves 128
  // bytes of sid.
  template <class Text> void Sid(const Text& text) { r_.sid = (sid_ = Narrow(text, 129)).c_str(); }
  template <class Text> void Image(const Text& text) { r_.imageId = (image_ = Narrow(text, 100)).c_str(); }
  void Form(int32_t value) { r_.formType = &(form_ = value); }
  void Type(int32_t value) { r_.fileType = &(type_ = value); }
  // Error 0 sets neither code nor message. The name is kept as a pointer without a copy, so it has
  // to outlive Send.
  void Error(int32_t error) {
    if (error == 0) return;
    r_.errorCode = error;
    r_.errorMessage = BDFT_GetErrorCodeName(error);
  }
  void Method(int32_t method) { r_.method = method; }
  void Sizes(int64_t size, int64_t last) {
    r_.fileSize = &(size_ = static_cast<double>(size));
    r_.lastSize = &(last_ = static_cast<double>(last));
  }
  void RecvInfo(const NWOS_FT_NewRecvTask& task) {
    Sid(task.szSid);
    Form(task.nFormType);
    Type(task.nSendType);
    Sizes(task.llFileSize, task.llLastSize);
  }
  // What every entry about a running task carries: its file, its method and its speeds.
  void TaskFields(CFTTask& task, int32_t sysError, int32_t method, const float* minSpeed, const float* maxSpeed,
                  const float* avgSpeed) {
    r_.sysErrorCode = sysError;
    r_.method = method;
    r_.fileName = (name_ = Narrow(task.Text(CFTTask::FileName), 255)).c_str();
    r_.fileHash = (hash_ = Narrow(task.Text(CFTTask::FileHash), 128)).c_str();
    // This points into the task itself, unlike the texts copied above, so transferName has to stay
    // unchanged until Send.
    r_.methodName = task.transferName.c_str();
    r_.fileSize = &(size_ = static_cast<double>(task.fileSize.load()));
    if (minSpeed) r_.minSpeed = &(low_ = *minSpeed);
    if (maxSpeed) r_.maxSpeed = &(high_ = *maxSpeed);
    if (avgSpeed) r_.avgSpeed = &(average_ = *avgSpeed);
  }
  BDFTRunLogInfo& record() { return r_; }
  void Send(bool media = false) { BDFT_Metrix_RunLog(r_, media); }

 private:
  BDFTRunLogInfo r_;
  std::string sid_, image_, name_, hash_;
  int32_t form_ = 0, type_ = 0;
  double size_ = 0, last_ = 0, low_ = 0, high_ = 0, average_ = 0;
};

}  // namespace

// A null record still sends an entry with the hint and the method; the other request makers return
// without one.
void BDFT_SendFileStartRequest(const NWOS_FT_SendOneFile* send, const char* hint, int32_t connectType) {
  RunLogEntry e(hint);
  if (send) {
    e.Sid(send->szSid);
    e.Image(send->szImgId);
    e.Form(send->bFormType);
    e.Type(send->bSendType);
  }
  e.Method(BDFT_GetTransMethodBy(connectType));
  e.Send();
}

void BDFT_GS_SendFileStartRequest(const NWOS_GS_UploadFile* record) {
  if (!record) {
    WL_LOG("client_debug", "pSendInfo is null");
    return;
  }
  RunLogEntry e("GS: request start to send file");
  e.Sid(record->pszSId);
  e.Image(record->pszIMGID);
  e.Form(3);
  e.Type(record->nFileType);
  // No connect type is passed in, so the method stays -1 and ft_method is left out.
  e.Send();
}

void BDFT_RequestStartRecvFile(const NWOS_FT_NewRecvTask* task, const char* hint) {
  if (!task) {
    WL_LOG("client_debug", "Recv info is null");
    return;
  }
  RunLogEntry e(hint);
  e.RecvInfo(*task);
  e.Send();
}

void BDFT_QueryRecvFileResultFailed(const char* hint, const NWOS_FT_NewRecvTask* task, int32_t error,
                                    int32_t connectType) {
  if (!task) {
    WL_LOG("client_debug", "Recv info is null");
    return;
  }
  RunLogEntry e(hint);
  e.RecvInfo(*task);
  e.Error(error);
  e.Method(BDFT_GetTransMethodBy(connectType));
  e.Send();
}

void BDFT_RequestRecvByImageID(const NWOS_RecvFileByImageId* record) {
  if (!record) return;
  RunLogEntry e("ES: Request recv file by imageId");
  e.Image(record->szImgId);
  e.Form(record->bFormType);
  e.Send();
}

void BDFT_QueryRecvByImageIDFailed(const NWOS_RecvFileByImageId* record, int32_t error, int32_t connectType) {
  if (!record) return;
  RunLogEntry e("ES: Fail to query recv file by imageId");
  e.Image(record->szImgId);
  e.Form(record->bFormType);
  e.Error(error);
  e.Method(BDFT_GetTransMethodBy(connectType));
  e.Send();
}

void BDFT_GS_RequestRecvByImageID(const NWOS_GS_DownloadFileByImageId* record) {
  if (!record) return;
  RunLogEntry e("GS: Request recv file by imageId");
  e.Image(record->szImgId);
  e.Send();
}

void BDFT_GS_QueryRecvByImageIDFailed(const NWOS_GS_DownloadFileByImageId* record, int32_t error,
                                      int32_t connectType) {
  if (!record) return;
  RunLogEntry e("GS: Fail to query recv file by imageId");
  e.Image(record->szImgId);
  e.Form(3);
  e.Error(error);
  e.Method(BDFT_GetTransMethodBy(connectType));
  e.Send();
}

void FileSendLogBy(const float* minSpeed, const float* maxSpeed, int32_t error, const char* hint, CFTTask* task,
                   int32_t sysError, int32_t method, const float* avgSpeed, const char* errorLog) {
  if (!task) {
    WL_LOG("client_debug", "Task is null");
    return;
  }
  RunLogEntry e(hint);
  e.Sid(task->Text(CFTTask::Sid));
  // The single record is tried first as the source of image, form and type, then the group one. A
  // task with neither, or one that isn't a CFTTaskSend, is noted in the log and still gets its
  // entry, without these three.
  auto* send = dynamic_cast<CFTTaskSend*>(task);
  if (send && send->oneRecord()) {
    e.Image(send->oneRecord()->szImgId);
    e.Form(send->oneRecord()->bFormType);
    e.Type(send->oneRecord()->bSendType);
  } else if (send && send->groupRecord()) {
    e.Image(send->groupRecord()->pszIMGID);
    e.Form(3);
    e.Type(send->groupRecord()->nFileType);
  } else {
    WL_LOG("client_debug", "Send info in task is null!");
  }
  e.Error(error);
  e.record().errorLog = errorLog;
  e.TaskFields(*task, sysError, method, minSpeed, maxSpeed, avgSpeed);
  e.Send();
}

// The order of the arguments differs from FileSendLogBy: the error comes first and maxSpeed
// follows the method. Both speeds are const float*, so swapped ones would still compile.
void FileRecvLogBy(int32_t error, const float* minSpeed, const char* hint, CFTTask* task, int32_t sysError,
                   int32_t method, const float* maxSpeed, const float* avgSpeed) {
  if (!task) {
    WL_LOG("client_debug", "Task is null");
    return;
  }
  RunLogEntry e(hint);
  e.Sid(task->Text(CFTTask::Sid));
  e.Form(task->formType);
  if (auto* recv = dynamic_cast<CFTTaskRecv*>(task)) {
    int32_t type = 0;
    // The type is set only when the task's record yields one; otherwise the member is missing
    // instead of showing a false 0.
    if (recv->RecordFileType(&type)) e.Type(type);
    e.Image(recv->RecordImageId());
  }
  e.Error(error);
  e.TaskFields(*task, sysError, method, minSpeed, maxSpeed, avgSpeed);
  e.Send();
}

void BDFT_MediaStartSession(const NWOS_Media_StartSessionInfo* record) {
  if (!record || record->stSessionInfo.stDescription.nType != 4) return;
  RunLogEntry e("Start session");
  e.Sid(record->stSessionInfo.szSid);
  e.Form(record->wSenderType);
  // The entry counts the files the session carries, not the people of its conference.
  if (const NWOS_Media_MDFFTType* files = record->stSessionInfo.stDescription.pFT) e.record().fileCount = files->nNum;
  e.Send(true);
}

void BDFT_HttpSendStart(CFTTask* task) {
  FileSendLogBy(nullptr, nullptr, 0, "Start to send file by HTTP", task, 0, 1, nullptr, nullptr);
}

// Finish has to come before this, or avgSpeed would still be 0 as Start left it.
void BDFT_HttpSendSucceeded(const CFTSpeedMeter& meter, CFTTask* task) {
  FileSendLogBy(&meter.minSpeed, &meter.maxSpeed, 0, "Succeed to send file by HTTP", task, 0, 1, &meter.avgSpeed,
                nullptr);
}

// The error code is fixed to the connect failure; the details are in the bracketed reason,
// sysError and errorLog. The hint may be a local string because SetHint copies it.
void BDFT_SendFailedBy(const char* reason, const char* errorLog, CFTTask* task, int32_t sysError) {
  const std::string hint = std::string("Fail to send file by [") + (reason ? reason : "") + "]";
  FileSendLogBy(nullptr, nullptr, FT_ERROR_CONNECTFAILED, hint.c_str(), task, sysError, 1, nullptr, errorLog);
}

void BDFT_HttpResendFailed(CFTTask* task, int32_t error) {
  FileSendLogBy(nullptr, nullptr, error, "Fail to restart sending file by HTTP", task, 0, 1, nullptr, nullptr);
}

void BDFT_TcpSendFailed(CFTTask* task, int32_t error) {
  FileSendLogBy(nullptr, nullptr, error, "Fail to send file by TCP", task, 0, 2, nullptr, nullptr);
}

void BDFT_HttpRecvStart(CFTTask* task) {
  FileRecvLogBy(0, nullptr, "Start to recv file by HTTP", task, 0, 1, nullptr, nullptr);
}

// Unlike BDFT_RecvFailedBy, this keeps the caller's own error code beside the system error.
void BDFT_HttpRecvFailed(int32_t sysError, CFTTask* task, int32_t error) {
  FileRecvLogBy(error, nullptr, "Fail to recv file by HTTP", task, sysError, 1, nullptr, nullptr);
}

void BDFT_RecvFailedBy(const char* reason, CFTTask* task, int32_t sysError) {
  const std::string hint = std::string("Fail to recv file by [") + (reason ? reason : "") + "]";
  FileRecvLogBy(FT_ERROR_CONNECTFAILED, nullptr, hint.c_str(), task, sysError, 1, nullptr, nullptr);
}

void BDFT_HttpRecvSucceeded(const CFTSpeedMeter& meter, CFTTask* task) {
  FileRecvLogBy(0, &meter.minSpeed, "Succeed to recv file by HTTP", task, 0, 1, &meter.maxSpeed, &meter.avgSpeed);
}

}  // namespace wirelane
