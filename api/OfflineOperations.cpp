// Offline messages, tokens, vCards and SMS.
#include <cstring>
#include <memory>
#include <string>

#include "api/MessagingOperations.h"
#include "api/OperationFrame.h"
#include "api/OperationText.h"
#include "basewell/basewell.h"
#include "core/net/IqText.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "heapwell/heapwell.h"
#include "core/util/XmlEncode.h"
#include "win32/textconv.h"

using namespace wirelane;

namespace {


// Gives the text for a stanza's from attribute. The requests addressed to 'es' or to another JID
// carry it, while those using the jabber.org offline protocol name neither sender nor receiver.
std::string Me(CEIMNetworkProc* proc) { return NWO_MeFrom(proc); }

// The most item elements put in one delete stanza. A list of 250 ids is sent as batches of 100,
// 100 and 50.
constexpr size_t kIdsPerBatch = 100;

// A photo that could not be read or encoded is reported through the callback as well.
NWOA_RESULT PhotoFailed(CEIMNetworkProc* proc, NWOS_vCard_UploadPhoto* photo, NWOA_RESULT result) {
  // The record is the callback's input, so it has to be freed after this call and not before. The
  // callback gets error code 3 whatever the reason, while the export's own return value tells 4
  // from 5. Callers must not touch the photo once they have handed it over here.
  proc->NWO_CallbackProc(VCARD_UPLOADPHOTO, 3, photo, nullptr, nullptr, nullptr);
  NWOS_vCard_UploadPhoto_Free(photo);
  return result;
}

// Sends the photo of a record whose type and bytes are set; the record becomes the input.
NWOA_RESULT SendPhoto(CEIMNetworkProc* proc, NWOS_vCard_UploadPhoto* photo, const std::string& narrowType) {
  // Starts as null so that the failure branch can release whatever the encoder left behind,
  // including nothing at all.
  char* base64 = nullptr;
  if (PALA_Base64Encode1(photo->cPhotoBuf, static_cast<INT>(photo->nPhotoBufLength), &base64) != 0 || !base64) {
    PALA_FreeMemory(base64);
    return PhotoFailed(proc, photo, 5);
  }
  // Copying the text into a string lets the encoder's buffer go back at once through
  // PALA_FreeMemory, its matching release.
  const std::string encoded = base64;
  PALA_FreeMemory(base64);
  // The carrier takes the record over here, so it must not be freed or used below this line.
  // Registering comes before queueing because the stanza needs the id this returns, and the
  // request must already be known when an answer with that id arrives.
  const int32_t id = NWO_AddRequestOfKind<CIqResult, VCARD_UPLOADPHOTO>(proc, std::make_unique<CParam_vCardUploadPhoto>(photo));
  // The encoded bytes can stand in BINVAL as they are, since the base64 alphabet has no character
  // that is special in XML.
  NWO_Queue(proc, "<iq type='set' from='" + Me(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                      "'><vCard xmlns='vcard-temp'><PHOTO><TYPE>" + narrowType + "</TYPE><BINVAL>" + encoded +
                      "</BINVAL></PHOTO></vCard></iq>");
  return NWOA_RESULT_OK;
}

// Reads the photo file into the record; false when it cannot be read or is empty.
bool ReadPhoto(NWOS_vCard_UploadPhoto* photo, std::string* narrowType) {
  // Zeroed so that it starts out as a valid empty text.
  char type[200] = {};
  BYTE* data = nullptr;
  int32_t length = 0;
  // Success needs all three: a zero return, a buffer and a positive length. An empty file
  // therefore counts as a failure, and the buffer the reader may have allocated for it is released
  // here. The record is left unchanged in that case.
  if (NWO_ReadPhotoFile(photo->szFilePath, type, &data, &length) != 0 || !data || length <= 0) {
    NWO_free(data);
    return false;
  }
  // The record takes ownership of the new buffer, so the one it held must be released first or it
  // would leak. The pointer and the length have to change together.
  NWO_free(photo->cPhotoBuf);
  photo->cPhotoBuf = data;
  photo->nPhotoBufLength = static_cast<uint32_t>(length);
  *narrowType = type;
  return true;
}

// Shared by both cloud token exports, which differ only in the record they keep. RecordOps picks
// the duplicate function for the record's type, and Carrier must be the class that accepts that
// duplicate. The resource must arrive already XML-encoded, because it is placed in the stanza as
// it is.
template <class Carrier, class Record>
NWOA_RESULT CloudToken(CEIMNetworkProc* proc, const Record* record, const std::string& resource) {
  const int32_t id =
      NWO_AddRequest<CIqGetCloudMessageToken>(proc, std::make_unique<Carrier>(records::RecordOps<Record>::Dup(record)));
  NWO_Queue(proc, "<iq type='get' from='" + Me(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                      "'><query xmlns='eicms:msgcloud:token'><resource_id>" + resource + "</resource_id></query></iq>");
  return NWOA_RESULT_OK;
}

}  // namespace

extern "C" {

// Service discovery's info query on the offline node is how the flexible offline retrieval
// protocol asks for the number of stored messages.
WIRELANE_API NWOA_RESULT NWOA_Offline_GetNum() {
  return NWO_RunOperation("NWOA_Offline_GetNum", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // A request class of its own is used because the answer carries data to be parsed. Operations
    // that use CIqResult instead name their message kind as a template argument.
    const int32_t id = NWO_AddRequest<CIqGetOfflineNum>(proc);
    NWO_Queue(proc, "<iq type='get' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='http://jabber.org/protocol/disco#info' node='http://jabber.org/protocol/offline'/></iq>");
    return NWOA_RESULT_OK;
  });
}

// The same node as in the count query, but asked for its items, which yields one entry for each
// stored message instead of a total.
WIRELANE_API NWOA_RESULT NWOA_Offline_GetHead() {
  return NWO_RunOperation("NWOA_Offline_GetHead", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqGetOfflineHead>(proc);
    NWO_Queue(proc, "<iq type='get' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='http://jabber.org/protocol/disco#items' node='http://jabber.org/protocol/offline'/></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Offline_GetMsg(const WCHAR* messageId) {
  return NWO_RunOperation("NWOA_Offline_GetMsg", [&] {
    if (!NWO_HasText(messageId)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The id text is kept with the request as its input. CIqResult serves several operations, so
    // OFFLINE_GETMSG is what tells this one from the others.
    const int32_t id = NWO_AddRequestOfKind<CIqResult, OFFLINE_GETMSG>(proc, std::make_unique<CParam_WString>(messageId));
    // The size given to NWO_Narrow grows with the id: 20 characters give 2 * 20 + 4 = 44. A fixed
    // size would set a limit on the id's length.
    NWO_Queue(proc, "<iq type='get' id='" + NWO_StanzaIdOf(id) +
                        "'><offline xmlns='http://jabber.org/protocol/offline'><item action='view' id='" +
                        NWO_Narrow(messageId, 2 * std::char_traits<char16_t>::length(messageId) + 4) +
                        "'/></offline></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Offline_GetMsgs(const NWOS_Offline_PollInfo* poll) {
  return NWO_RunOperation("NWOA_Offline_GetMsgs", [&] {
    if (!poll || !NWO_HasText(poll->pszIds)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The duplicate belongs to the carrier and lives as long as the request needs it, independent
    // of the caller's record.
    const int32_t id = NWO_AddRequest<CIqGetOfflineMsgList>(proc, std::make_unique<CParam_Offline_PollInfo>(
                                                                      NWOS_Offline_PollInfo_Dup(poll)));
    NWO_Queue(proc, "<iq type='get' from='" + Me(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='eicms:offline'><action type='poll_list'/><ids>" +
                        NWO_Narrow(poll->pszIds, 2 * std::char_traits<char16_t>::length(poll->pszIds) + 4) +
                        "</ids></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Offline_GetAllMsg() {
  return NWO_RunOperation("NWOA_Offline_GetAllMsg", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // No input is kept, as the caller supplied nothing that would identify the request.
    const int32_t id = NWO_AddRequestOfKind<CIqResult, OFFLINE_GETALLMSG>(proc);
    NWO_Queue(proc, "<iq type='get' id='" + NWO_StanzaIdOf(id) +
                        "'><offline xmlns='http://jabber.org/protocol/offline'><fetch/></offline></iq>");
    return NWOA_RESULT_OK;
  });
}

// Splits the comma-separated list into batches and sends one stanza for each. If an exception ends
// the call in a later round, the batches already queued stay queued, so a failure result does not
// mean that nothing will be deleted.
WIRELANE_API NWOA_RESULT NWOA_Offline_DelMsg(const WCHAR* ids) {
  return NWO_RunOperation("NWOA_Offline_DelMsg", [&] {
    if (!NWO_HasText(ids)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Only a view of the caller's text, which must stay unchanged until the call returns; each
    // piece that outlives the loop is copied below.
    const std::u16string_view list(ids);
    size_t position = 0;
    // Each round moves position forward, either past a comma or to the end of the list, so the
    // loop ends. For "a,b" the comma at 1 moves position to 2, no further comma is found, b is
    // taken as the last id and position becomes 3, the list's size.
    while (position < list.size()) {
      const size_t start = position;
      std::string items;
      size_t found = 0;
      // Takes only ids that are followed by a comma, so found also tells how the loop ended: 100
      // means the batch is full, and less means that no comma is left.
      for (; found < kIdsPerBatch; ++found) {
        const size_t comma = list.find(u',', position);
        if (comma == std::u16string_view::npos) break;
        // Ids are held in 128 characters: a longer one is cut.
        const std::u16string one(list.substr(position, std::min<size_t>(comma - position, 127)));
        items += "<item action='remove' id='" + NWO_Narrow(one.c_str(), 160) + "'/>";
        position = comma + 1;
      }
      // Without another comma, the rest of the list is its last id. With 101 ids the first round
      // stops at the 100th comma and skips this step, and the second round takes the remaining id
      // here.
      if (found < kIdsPerBatch) {
        const std::u16string last(list.substr(position, std::min<size_t>(list.size() - position, 127)));
        items += "<item action='remove' id='" + NWO_Narrow(last.c_str(), 160) + "'/>";
        position = list.size();
      }
      // The input kept with the request is this batch's slice of the original text, with long ids
      // uncut. A full batch's slice ends with its comma, because position already stands behind
      // it.
      const std::u16string part(list.substr(start, position - start));
      const int32_t id =
          NWO_AddRequestOfKind<CIqResult, OFFLINE_DELMSG>(proc, std::make_unique<CParam_WString>(part.c_str()));
      NWO_Queue(proc, "<iq type='set' id='" + NWO_StanzaIdOf(id) + "'><offline xmlns='http://jabber.org/protocol/offline'>" + items +
                          "</offline></iq>");
    }
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Offline_DelAllMsg() {
  return NWO_RunOperation("NWOA_Offline_DelAllMsg", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Purge names no ids, so there is no input to keep and one request is enough however many
    // messages are stored.
    const int32_t id = NWO_AddRequestOfKind<CIqResult, OFFLINE_DELALLMSG>(proc);
    NWO_Queue(proc, "<iq type='set' id='" + NWO_StanzaIdOf(id) +
                        "'><offline xmlns='http://jabber.org/protocol/offline'><purge/></offline></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetToken(const NWOS_GetToken* token) {
  return NWO_RunOperation("NWOA_GetToken", [&] {
    if (!token) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The stanza carries nothing from the record; the duplicate is kept only as the request's
    // input.
    const int32_t id = NWO_AddRequest<CIqGetToken>(proc, std::make_unique<CParam_NWOS_GetToken>(NWOS_GetToken_Dup(token)));
    NWO_Queue(proc, "<iq type='get' from='" + Me(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) + "'><query xmlns='eicms:token'/></iq>");
    return NWOA_RESULT_OK;
  });
}


WIRELANE_API NWOA_RESULT NWOA_GetCloudMessageToken(const NWOS_GetCloundMsgToken* token) {
  return NWO_RunOperation("NWOA_GetCloudMessageToken", [&] {
    if (!token || !token->szResourceId[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Indexed by nResourceType, so the order of the entries is part of the exported contract.
    static const char* const kKinds[] = {"/chat/", "/muc/", "/group/"};
    std::string resource;
    // The range test must come before the table lookup, since the value is the caller's. Type 1
    // with the id r1 gives /muc/r1.
    if (token->nResourceType >= 0 && token->nResourceType <= 2)
      resource = kKinds[token->nResourceType] + NWO_EncodeOrEmpty(token->szResourceId);
    return CloudToken<CParam_NWOS_GetCloundMsgToken>(proc, token, resource);
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetCloudMessageToken_ex(const NWOS_GetToken* token, const char* resource) {
  return NWO_RunOperation("NWOA_GetCloudMessageToken_ex", [&] {
    if (!token) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The encoder's temporary lives until the end of this full expression, and the text is copied
    // into a std::string for the call, so the pointer from c_str stays valid long enough.
    return CloudToken<CParam_NWOS_GetToken>(proc, token, resource ? CXMLEncodeStringA(resource).c_str() : "");
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetVCard(const WCHAR* jid) {
  return NWO_RunOperation("NWOA_GetVCard", [&] {
    if (!NWO_HasText(jid)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The JID serves twice: as the input kept with the request and, below, as the stanza's
    // receiver. The vCard query goes to that address and not to 'es' as the photo operations do.
    const int32_t id = NWO_AddRequest<CIqGetvCard>(proc, std::make_unique<CParam_WString>(jid));
    NWO_Queue(proc, "<iq type='get' from='" + Me(proc) + "' to='" + NWO_Narrow(jid, 200) + "' id='" + NWO_StanzaIdOf(id) +
                        "'><vCard xmlns='vcard-temp'/></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_UpLoadPhoto(const WCHAR* path) {
  return NWO_RunOperation("NWOA_UpLoadPhoto", [&] {
    if (!NWO_HasText(path)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    NWOS_vCard_UploadPhoto* photo = NWOS_vCard_UploadPhoto_New(1);
    // Without a record there is nothing to hand to the callback, so this failure is told by the
    // return value alone.
    if (!photo) return NWOA_RESULT_FAILED;
    // The path is cut if it does not fit the record's field, and the file is then opened by the
    // path in the record.
    CopyWideFit(photo->szFilePath, std::u16string_view(path));
    std::string type;
    if (!ReadPhoto(photo, &type)) return PhotoFailed(proc, photo, 4);
    // The type found while reading goes into the record before SendPhoto, which gives the record
    // away.
    CopyWideFit(photo->szPhotoType, qv::Utf8ToUtf16(type));
    return SendPhoto(proc, photo, CXMLEncodeStringA(type.c_str()).c_str());
  });
}

WIRELANE_API NWOA_RESULT NWOA_UpLoadPhotoNew(const NWOS_vCard_UploadPhoto* source) {
  return NWO_RunOperation("NWOA_UpLoadPhotoNew", [&] {
    // Testing source first keeps the member reads from touching a null pointer. A buffer with
    // length 0, or a length without a buffer, counts as no bytes, and the file path is then
    // required.
    const bool hasBytes = source && source->nPhotoBufLength >= 1 && source->cPhotoBuf;
    if (!source || (!hasBytes && !source->szFilePath[0])) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    NWOS_vCard_UploadPhoto* photo = NWOS_vCard_UploadPhoto_New(1);
    if (!photo) return NWOA_RESULT_FAILED;
    // The fields are arrays inside the same record type, so copying the full size brings the
    // terminator along and cannot overrun.
    std::memcpy(photo->szFilePath, source->szFilePath, sizeof photo->szFilePath);
    std::memcpy(photo->szText, source->szText, sizeof photo->szText);
    std::string type;
    // The caller's type is used if there is one, otherwise image/jpeg. The wide form goes into the
    // record and the narrow form into the stanza.
    if (source->szPhotoType[0]) {
      std::memcpy(photo->szPhotoType, source->szPhotoType, sizeof photo->szPhotoType);
      type = NWO_Narrow(source->szPhotoType, 200);
    } else {
      CopyWideFit(photo->szPhotoType, u"image/jpeg");
      type = "image/jpeg";
    }
    if (hasBytes) {
      // The bytes are copied because the record outlives this call and frees its own buffer.
      // NWO_alloc is used to match the NWO_free that ReadPhoto applies to the same field.
      photo->cPhotoBuf = static_cast<BYTE*>(NWO_alloc(source->nPhotoBufLength));
      if (!photo->cPhotoBuf) return PhotoFailed(proc, photo, 5);
      std::memcpy(photo->cPhotoBuf, source->cPhotoBuf, source->nPhotoBufLength);
      // Set only once the buffer is filled, so the record never claims bytes it does not hold.
      photo->nPhotoBufLength = source->nPhotoBufLength;
    } else {
      std::string fileType;
      // The type found in the file replaces the one chosen above for the stanza. A read failure is
      // reported as 5 here, where NWOA_UpLoadPhoto reports 4.
      if (!ReadPhoto(photo, &fileType)) return PhotoFailed(proc, photo, 5);
      type = CXMLEncodeStringA(fileType.c_str()).c_str();
    }
    return SendPhoto(proc, photo, type);
  });
}

WIRELANE_API NWOA_RESULT NWOA_DelvCardPhoto() {
  return NWO_RunOperation("NWOA_DelvCardPhoto", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, VCARD_DELPHOTO>(proc);
    // An empty PHOTO element in a vCard set is what takes the picture away; there is no separate
    // delete action.
    NWO_Queue(proc, "<iq type='set' from='" + Me(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><vCard xmlns='vcard-temp'><PHOTO/></vCard></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Sms_Send(const NWOS_SMS_SendInfo* sms) {
  return NWO_RunOperation("NWOA_Sms_Send", [&] {
    // Only the pointers are checked, so an empty number or message still goes out.
    if (!sms || !sms->cMobileNo || !sms->cMsg) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqSendSMS>(proc, std::make_unique<CParam_SMSSendInfo>(NWOS_SMS_SendInfo_Dup(sms)));
    // Number and message are free text from the caller and are encoded first, since a raw < or &
    // would break the stanza.
    NWO_Queue(proc, "<iq type='set' from='" + Me(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='eicms:sms'>                    <action type='mt'/><no>" + NWO_EncodeOrEmpty(sms->cMobileNo) +
                        "</no><msg>" + NWO_EncodeOrEmpty(sms->cMsg) + "</msg></query></iq>");
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"
