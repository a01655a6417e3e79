// Operations on the external network of linked companies: queries of the company list, a
// company's people and local users, cards, the group tree and the local administrators,
// and the two management requests. Every stanza goes to the server component "es".
#include <memory>
#include <string>

#include "api/ExternalContactOperations.h"
#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"

using namespace wirelane;

namespace {


// Runs an operation that needs a logged-in process object; `send` registers the request
// and returns the stanza.
template <class Send> NWOA_RESULT RunConnected(Send&& send) {
  // The process object is looked up afresh on each call. When it cannot send, the lambda never
  // runs, so nothing is registered and no request is left waiting for an answer.
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
  // Building the text also registers the request, so it is on record before WritePackage hands the
  // stanza over and an answer can come back. Keep these two steps in this order.
  const std::string text = send(proc);
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return NWOA_RESULT_OK;
}

// An id query: the id goes escaped into the stanza (a quote in it must not end the
// attribute or inject elements).
template <class Request, class MakeInput>
NWOA_RESULT QueryById(const char* operation, const WCHAR* idText, const char* xmlns, const char* open,
                      const char* close, MakeInput&& makeInput) {
  // The id is checked before the connection, so an empty id gives BAD_ARGUMENT even when nobody is
  // logged in. Only idText is escaped; xmlns, open and close go in as given and must be fixed
  // markup. With the id "c7", NWOA_un_GetOrgBuddy sends <company id='c7'/> inside its query.
  return NWO_RunOperation(operation, [&] {
    if (!NWO_HasText(idText)) return NWOA_RESULT_BAD_ARGUMENT;
    return RunConnected([&](CEIMNetworkProc* proc) {
      // makeInput registers the request and yields the id that ties the stanza to it, so it has to
      // run before the header is built.
      const int32_t id = makeInput(proc);
      return NWO_IqHeader(proc, "get", id) + "<query xmlns='" + xmlns + "'>" + open + XmlEscaped(idText) + close +
             "</query></iq>";
    });
  });
}

}  // namespace

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_un_GetList(const WCHAR* text) {
  return NWO_RunOperation("NWOA_un_GetList", [&] {
    return RunConnected([&](CEIMNetworkProc* proc) {
      // Both branches lead to the same stanza, since the text never reaches the server. They
      // differ only in the input kept with the request: the text, or a null carrier when there is
      // none.
      const int32_t id = NWO_HasText(text) ? NWO_AddRequest<CIqUNGetList>(proc, std::make_unique<CParam_WString>(text))
                                           : NWO_AddRequest<CIqUNGetList>(proc, std::unique_ptr<CParam_WString>());
      return NWO_IqHeader(proc, "get", id) + "<query xmlns='eicms:un:list'><action type='org-list'/></query></iq>";
    });
  });
}

WIRELANE_API NWOA_RESULT NWOA_un_GetOrgBuddy(const WCHAR* companyId, int32_t value) {
  return QueryById<CIqUNGetOrgBuddy>("NWOA_un_GetOrgBuddy", companyId, "eicms:un:org:buddy", "<company id='", "'/>",
                                     [&](CEIMNetworkProc* proc) {
                                       // If the record cannot be allocated the query still goes
                                       // out, with a carrier around a null pointer. The stanza
                                       // takes companyId itself, so the copy in the record serves
                                       // only as the input kept with the request. The carrier
                                       // takes over the pointer; nothing here frees it.
                                       NWOS_un_GetOrg* org = NWOS_un_GetOrg_New(1);
                                       if (org) {
                                         CopyWideFit(org->szCompanyId, companyId);
                                         org->nValue = value;
                                       }
                                       return NWO_AddRequest<CIqUNGetOrgBuddy>(
                                           proc, std::make_unique<CParam_NWOS_un_GetOrg>(org));
                                     });
}

// No input is kept with this request, unlike in NWOA_un_GetOrgBuddy, and the company id travels in
// the attribute "buddy" instead of "id".
WIRELANE_API NWOA_RESULT NWOA_un_GetOrgLocal(const WCHAR* companyId) {
  return QueryById<CIqUNGetOrgLocal>("NWOA_un_GetOrgLocal", companyId, "eicms:un:org:local", "<company buddy='", "'/>",
                                     [&](CEIMNetworkProc* proc) { return NWO_AddRequest<CIqUNGetOrgLocal>(proc); });
}

WIRELANE_API NWOA_RESULT NWOA_un_GetBuddyCorpInfo(const WCHAR* companyId) {
  return QueryById<CIqUNGetBuddyCorpInfo>("NWOA_un_GetBuddyCorpInfo", companyId, "eicms:un:info:buddy", "<id>", "</id>",
                                          [&](CEIMNetworkProc* proc) {
                                            // The company id is kept as the request's input as
                                            // well as being sent. In the stanza it is the text of
                                            // an id element, not an attribute.
                                            return NWO_AddRequest<CIqUNGetBuddyCorpInfo>(
                                                proc, std::make_unique<CParam_WString>(companyId));
                                          });
}

WIRELANE_API NWOA_RESULT NWOA_un_GetCardInfo(const WCHAR* userId) {
  return QueryById<CIqUNGetvCard>("NWOA_un_GetCardInfo", userId, "eicms:un:info:card", "<id>", "</id>",
                                  [&](CEIMNetworkProc* proc) {
                                    return NWO_AddRequest<CIqUNGetvCard>(proc,
                                                                         std::make_unique<CParam_WString>(userId));
                                  });
}

WIRELANE_API NWOA_RESULT NWOA_un_GetGroup() {
  return NWO_RunOperation("NWOA_un_GetGroup", [&] {
    return RunConnected([&](CEIMNetworkProc* proc) {
      // The registration sits inside the header's argument, so the request is added before any of
      // the stanza exists. There is no argument to check, which leaves the connection as the only
      // reason for refusal.
      return NWO_IqHeader(proc, "get", NWO_AddRequest<CIqUNGetGroup>(proc)) + "<query xmlns='eicms:un:group'/></iq>";
    });
  });
}

WIRELANE_API NWOA_RESULT NWOA_un_AcceptSubscription(const NWOS_un_AcceptSubscriptionParam* param) {
  // This check stands outside NWO_RunOperation, so a bad record is refused without entering the
  // wrapper. It looks for null pointers only; an empty but non-null id passes.
  if (!param || !param->companyID || !param->inviteId) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_un_AcceptSubscription", [&] {
    return RunConnected([&](CEIMNetworkProc* proc) {
      // The request gets its own duplicate of the caller's record, because the answer comes after
      // this call has returned. CIqBuddy serves NWOA_un_ModifyLocalUser too, so the kind given
      // here is what tells the two requests apart.
      const int32_t id = NWO_AddRequestOfKind<CIqBuddy, UN_ACCEPTSUBSCRIPTION>(
          proc, std::make_unique<CParam_NWOS_un_AcceptSubscriptionParam>(NWOS_un_AcceptSubscriptionParam_Dup(param)));
      // Any non-zero localAgree selects local_agree_request and zero selects accept_subscription;
      // the rest of the stanza is the same for both.
      return NWO_IqHeader(proc, "set", id) + "<query xmlns='eicms:un:manage'><action type='" +
             (param->localAgree ? "local_agree_request" : "accept_subscription") + "'/><buddy id='" +
             XmlEscaped(param->companyID) + "'/><invite_id>" + XmlEscaped(param->inviteId) +
             "</invite_id></query></iq>";
    });
  });
}

WIRELANE_API NWOA_RESULT NWOA_un_ModifyLocalUser(const NWOS_un_ModifyLocalUser* change) {
  return NWO_RunOperation("NWOA_un_ModifyLocalUser", [&] {
    // One of the two lists is enough. A change that neither adds nor deletes anyone is refused
    // before a request is registered.
    if (!change || (!NWO_HasText(change->pszAddUserIds) && !NWO_HasText(change->pszDeleteUserIds)))
      return NWOA_RESULT_BAD_ARGUMENT;
    return RunConnected([&](CEIMNetworkProc* proc) {
      NWOS_un_ModifyLocalUser* copy = NWOS_un_ModifyLocalUser_New(1);
      if (copy) {
        // Each list is duplicated only when it has text, so the copy never points into the
        // caller's memory. If the copy could not be allocated the change is still sent, since the
        // stanza is built from the caller's record.
        CopyWideFit(copy->szCompanyId, WideFieldView(change->szCompanyId));
        if (NWO_HasText(change->pszAddUserIds)) copy->pszAddUserIds = NWO_str_dup_w(change->pszAddUserIds);
        if (NWO_HasText(change->pszDeleteUserIds)) copy->pszDeleteUserIds = NWO_str_dup_w(change->pszDeleteUserIds);
      }
      const int32_t id = NWO_AddRequestOfKind<CIqBuddy, UN_MODIFYLOCALUSER>(
          proc, std::make_unique<CParam_UNModifyLocalUser>(copy));
      // The company id is read through a view of the record's field. XmlEscaped is given a
      // pointer, so the view is first copied into a string, which adds the closing zero.
      std::string text = NWO_IqHeader(proc, "get", id) +
                         "<query xmlns='eicms:un:manage'><action type='modify_local_user'/><buddy id='" +
                         XmlEscaped(std::u16string(WideFieldView(change->szCompanyId)).c_str()) + "'/>";
      // A list without text gets no element at all. Adding "u1" and deleting nobody therefore
      // sends a single users element of type add.
      if (NWO_HasText(change->pszAddUserIds))
        text += "<users type='add'>" + XmlEscaped(change->pszAddUserIds) + "</users>";
      if (NWO_HasText(change->pszDeleteUserIds))
        text += "<users type='delete'>" + XmlEscaped(change->pszDeleteUserIds) + "</users>";
      return text + "</query></iq>";
    });
  });
}

WIRELANE_API NWOA_RESULT NWOA_un_GetLocalAdmin() {
  return NWO_RunOperation("NWOA_un_GetLocalAdmin", [&] {
    return RunConnected([&](CEIMNetworkProc* proc) {
      // As in NWOA_un_GetGroup, the request is registered while the header is being built. It
      // carries no input.
      return NWO_IqHeader(proc, "get", NWO_AddRequest<CIqUNGetLocalAdmin>(proc)) +
             "<query xmlns='eicms:un:manage'><action type='get_local_admin'/></query></iq>";
    });
  });
}

}  // extern "C"
