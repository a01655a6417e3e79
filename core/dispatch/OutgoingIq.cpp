/*
 * Builds the text of the client's own IQ stanzas and queues them on a network object. Each text
 * function puts its payload between a shared head, which opens iq and query, and a shared tail,
 * which closes both, so the two must stay a pair. The senders that are given a request check the
 * arguments first, then the authentication, then register the request and queue the stanza last,
 * because an answer can only be matched to a request that is already in the list.
 */
#include "core/dispatch/OutgoingIq.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/dispatch/StanzaId.h"
#include "core/dispatch/NetworkProc.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "core/util/NetworkUtil.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

// <iq type='..' from='jid/resource' to='es' id='prefix+id'><query xmlns='..'>
std::string IqHead(const char* type, const IqFrom& from, int32_t id, const char* xmlns) {
  // These three are escaped because they land inside single-quoted attributes; type and xmlns go
  // in as they are, so callers must pass plain literals. With prefix ab and id 12 the stanza gets
  // id='ab12', and the dispatcher takes the number back out of the answer's id to find the
  // request.
  const CXMLEncodeStringA jid(from.jid.c_str());
  const CXMLEncodeStringA resource(from.resource.c_str());
  const CXMLEncodeStringA prefix(NWO_GetStanzaIdPrefixA().c_str());
  return std::string("<iq type='") + type + "' from='" + jid.c_str() + "/" + resource.c_str() + "' to='" +
         kServiceAddress + "' id='" + prefix.c_str() + std::to_string(id) + "'><query xmlns='" + xmlns + "'>";
}

const char kIqTail[] = "</query></iq>";

// Modification time in seconds, 0 when the file cannot be examined.
int64_t ModifiedSeconds(const WCHAR* path) {
  // This overload reports a failure through error instead of throwing, so a file that has vanished
  // still gets its request text, dated from 0.
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(qv::Utf16ToUtf8(qv::WideView(path)), error);
  if (error) return 0;
  // The epoch of the file clock is left to the standard library, so the time is first converted to
  // the system clock, which counts from 1970.
  const auto system = std::chrono::file_clock::to_sys(modified);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// The form type picks the shape: 0 has no attributes, 1 names the image, 2 adds the room id, and
// any other value leaves the element out. Form type 1 with send type 2 carries orig_photo='1';
// with send type 3 that attribute is absent.
std::string FormElement(const NWOS_FT_SendOneFile& send) {
  const std::string orig_photo = send.bSendType == 1 || send.bSendType == 2 ? "orig_photo='1'" : "";
  switch (send.bFormType) {
    case 0:
      return "<form>man</form>";
    case 1:
      return std::string("<form ") + FT_GetSendTypeName(send.bSendType) + " imgid='" + XmlEscaped(send.szImgId) + "' " +
             orig_photo + ">chat</form>";
    case 2:
      return "<form roomid='" + XmlEscaped(send.szRoomId) + "' " + FT_GetSendTypeName(send.bSendType) + " imgid='" +
             XmlEscaped(send.szImgId) + "' " + orig_photo + ">muc</form>";
    default:
      return {};
  }
}

// Type, length and buffer must all be present; if one is missing, the whole element is left out
// rather than written half empty.
std::string ThumbnailElement(const NWOS_FT_ImageAbbr& abbr) {
  if (!abbr.szType[0] || abbr.nImgAbbrLength == 0 || !abbr.cImg_abbr_Buffer) return {};
  return "<img-abbr><type>" + XmlEscaped(abbr.szType) + "</type><binval>" +
         Base64Text(abbr.cImg_abbr_Buffer, abbr.nImgAbbrLength) + "</binval></img-abbr>";
}

}  // namespace

std::string NPF_PingText(const IqFrom& from, int32_t id) {
  return IqHead("set", from, id, "eicms:ping") + kIqTail;
}

std::string NPF_TimeSyncText(const IqFrom& from, int32_t id) {
  return IqHead("get", from, id, "eicms:time") + kIqTail;
}

// Size and hash are taken from the caller as given. Only the date is read from the disk, afresh on
// each call, through the path in send.
std::string NPF_FileUploadRequestText(const IqFrom& from, int32_t id, const NWOS_FT_SendOneFile& send,
                                      const WCHAR* hash, int64_t size) {
  char date[128];
  NWO_FormatUTCStamp(ModifiedSeconds(send.szFilePath), date);
  return IqHead("set", from, id, "eicms:ft") + "<action type='upload' ranged='1'/><range job='new'/>" +
         FormElement(send) + "<file name='" + XmlEscaped(send.szFileName) + "' size='" + std::to_string(size) +
         "' hash='" + XmlEscaped(hash) + "' date='" + date + "' num='1' pack='0'><desc>" + XmlEscaped(send.cDesc) +
         "</desc>" + ThumbnailElement(send.stImageAbbr) + "</file><receiver>" + NWO_TosInfoXml(send.stTos) +
         "</receiver>" + kIqTail;
}

// The token request carries sid and sender as attributes of the action, the download request as
// child elements after it.
std::string NPF_RecvFileResetText(const IqFrom& from, int32_t id, const WCHAR* sid, const WCHAR* sender,
                                  int32_t action_type) {
  if (action_type == 4) {
    return IqHead("set", from, id, "eicms:ft") + "<action type='get-token' fsid='" + XmlEscaped(sid) + "' sender='" +
           XmlEscaped(sender) + "'/>" + kIqTail;
  }
  return IqHead("set", from, id, "eicms:ft") + "<action type='download'/><sid>" + XmlEscaped(sid) + "</sid><sender>" +
         XmlEscaped(sender) + "</sender>" + kIqTail;
}

std::string NPF_SendFileActiveText(const IqFrom& from, int32_t id, const WCHAR* host_id, const WCHAR* sid) {
  return IqHead("set", from, id, "eicms:ft") + "<action type='upload'/><hostid>" + XmlEscaped(host_id) +
         "</hostid><sid>" + XmlEscaped(sid) + "</sid><activate/>" + kIqTail;
}

std::string NPF_RecvFileActiveText(const IqFrom& from, int32_t id, const WCHAR* host_id, const WCHAR* sid,
                                   int64_t offset) {
  // Offset 0 is a real start position and still writes a range; only a negative one, such as -1,
  // drops it.
  const std::string range = offset >= 0 ? "<range offset='" + std::to_string(offset) + "' length='0'/>" : "";
  return IqHead("set", from, id, "eicms:ft") + "<action type='download'/><hostid>" + XmlEscaped(host_id) +
         "</hostid><sid>" + XmlEscaped(sid) + "</sid><activate/>" + range + kIqTail;
}

namespace {

bool HasWideText(const WCHAR* text) { return text && *text; }

// Registers a request that carries the task id as its input; its id.
int32_t RegisterTaskRequest(CRequest* request, const WCHAR* task_id) {
  // The request owns its input and deletes it in its destructor. The id is copied before Add, so
  // nothing here touches the request once the list has it.
  request->input = new CParam_WString(task_id);
  const int32_t id = request->id;
  CRequestList::Add(request);
  return id;
}

// A refused request is deleted; the refusal's code.
int32_t Refuse(CRequest* request, int32_t code) {
  // Deleting null does nothing, so the senders may also come here when the request itself is the
  // missing argument.
  delete request;
  return code;
}

}  // namespace

namespace {
std::atomic<UploadStartRecorder> g_uploadStartRecorder{nullptr};
}  // namespace

// Passing null switches the recording off, since the upload sender tests the pointer it has loaded
// before calling it.
void NPF_SetUploadStartRecorder(UploadStartRecorder recorder) { g_uploadStartRecorder = recorder; }

int32_t NPF_SendFileUploadRequest(CNetworkProc* proc, const IqFrom& from, int32_t id,
                                  const NWOS_FT_SendOneFile& send, const WCHAR* hash, int64_t size,
                                  int32_t transferMethod) {
  // The result is 0 on this path and on the last one, so the caller cannot tell from it whether a
  // stanza was queued.
  if (!proc) return 0;
  const std::string text = NPF_FileUploadRequestText(from, id, send, hash, size);
  // A restarted upload counts as a start of its own, by the way the task now transfers.
  if (const UploadStartRecorder record = g_uploadStartRecorder.load())
    record(&send, "ES: request start to send file", transferMethod);
  // Without a queue the registered request ends by its time-out.
  if (proc->queue()) proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return 0;
}

int32_t NPF_SendRecvFileReset(CNetworkProc* proc, const IqFrom& from, CRequest* request, int32_t* out_id,
                              const WCHAR* sid, const WCHAR* task_id, const WCHAR* sender, int32_t action_type) {
  // Each early return goes through Refuse and success hands the request to the list, so the caller
  // must not use its pointer after this call, whatever the result.
  if (!HasWideText(sid) || !HasWideText(task_id) || !proc || !request) return Refuse(request, 1);
  if (!proc->authenticated) return Refuse(request, -1);
  const int32_t id = RegisterTaskRequest(request, task_id);
  // Stored before the stanza is queued, so the caller's variable is already filled when an answer
  // can arrive.
  if (out_id) *out_id = id;
  proc->WritePackage(NPF_RecvFileResetText(from, id, sid, sender, action_type).c_str(), ELEMENT_STANZA);
  return 0;
}

int32_t NPF_SendFileActive(const WCHAR* host_id, const WCHAR* task_id, const WCHAR* sid, CNetworkProc* proc,
                           const IqFrom& from, CRequest* request) {
  // Only null is refused here; an empty text passes, unlike in the reset above. Ids start at 11,
  // so 0 and -1 are not mistaken for one.
  if (!host_id || !task_id || !sid || !proc || !request) return Refuse(request, 0);
  if (!proc->authenticated) return Refuse(request, -1);
  const int32_t id = RegisterTaskRequest(request, task_id);
  proc->WritePackage(NPF_SendFileActiveText(from, id, host_id, sid).c_str(), ELEMENT_STANZA);
  return id;
}

int32_t NPF_RecvFileActive(const WCHAR* host_id, const WCHAR* sid, const WCHAR* required, int64_t offset,
                           CNetworkProc* proc, const IqFrom& from) {
  // The required text is only tested for null and does not go into the stanza.
  if (!proc || !required || !host_id || !sid) return 0;
  if (!proc->authenticated) return -1;
  // Taken from the same counter as the ids of requests, so the number differs from those of the
  // requests still pending.
  const int32_t id = NextRequestId();
  proc->WritePackage(NPF_RecvFileActiveText(from, id, host_id, sid, offset).c_str(), ELEMENT_STANZA);
  return id;
}

}  // namespace wirelane
