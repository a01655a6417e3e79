// The catalogue of request classes (RequestClasses.def) as the core knows it: their names,
// the inputs each kind takes (RequestInputs.def), and how a request is made and registered.
// Each class is defined with its readers in the layer the catalogue's layer column names
// (filetrans/FileRequestClasses.h, stanza/RequestClasses.h), from the macros below; classes
// written out by hand live where the header column says.
//   #include "stanza/RequestClasses.h"   // the classes themselves
//   NWO_AddRequest<CIqGetvCard>(proc, std::make_unique<CParam_WString>(jid));
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/dispatch/Carriers.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"

namespace wirelane {

#define REQUEST_FIXED(Layer, Class, Base, Kind, Timeout, Reader, Error) class Class;
#define REQUEST_GIVEN(Layer, Class, Base, Timeout, Reader, Error) class Class;
#define REQUEST_WRITTEN(Class, Base, Kind, Timeout, Header) class Class;
#include "core/net/RequestClasses.def"
#undef REQUEST_FIXED
#undef REQUEST_GIVEN
#undef REQUEST_WRITTEN

// The kind column of a class whose creator gives the kind.
constexpr int32_t kKindGiven = INT32_MIN;

// What a layer expands for each of its rows (core/net/RequestClassRows.inc):
// REQUEST_CLASS_FIXED / REQUEST_CLASS_GIVEN with the row's columns after the layer.
#define REQUEST_READER_OWN void IqResult(XmlNode* iq, CNetworkProc* proc) override;
#define REQUEST_READER_GENERIC
#define REQUEST_READER_NONE \
  void IqResult(XmlNode*, CNetworkProc*) override {}
#define REQUEST_ERROR_OWN void IqError(XmlNode* iq, CNetworkProc* proc) override;
#define REQUEST_ERROR_INHERITED

#define REQUEST_CLASS_FIXED(Class, Base, Kind, Timeout, Reader, Error)                             \
  class Class : public Base {                                                                     \
   public:                                                                                        \
    static constexpr int32_t kKind = Kind;                                                        \
    explicit Class(CNetworkProc* owner) : Base(owner, Kind) { timeoutSeconds = Timeout; }          \
    REQUEST_READER_##Reader REQUEST_ERROR_##Error                                                 \
  };
#define REQUEST_CLASS_GIVEN(Class, Base, Timeout, Reader, Error)                                   \
  class Class : public Base {                                                                     \
   public:                                                                                        \
    static constexpr int32_t kKind = kKindGiven;                                                  \
    Class(CNetworkProc* owner, int32_t kind) : Base(owner, kind) { timeoutSeconds = Timeout; }     \
    REQUEST_READER_##Reader REQUEST_ERROR_##Error                                                 \
  };
#define REQUEST_CLASS_SKIP(...)

// The input column of a request that carries no input record.
struct NoInput {};

// Whether the catalogue lists a request of class Request and kind with input Carrier;
// request makers check it at compile time, so a request never carries an input its
// readers and the callback's receiver do not expect.
template <class Request, class Carrier> constexpr bool RequestTakesInput(int32_t kind) {
  return false
#define REQUEST_INPUT(Class, Kind, Input, Creator) \
  || (std::is_same_v<Request, Class> && std::is_same_v<Carrier, Input> && kind == (Kind))
#include "core/net/RequestInputs.def"
#undef REQUEST_INPUT
      ;
}

// The catalogue as data, for diagnostics and checks.
struct RequestClassInfo {
  const char* name;
  const char* base;
  int32_t kind;  // kKindGiven when the creator gives it
  int32_t timeoutSeconds;
};
struct RequestInputInfo {
  const char* className;
  int32_t kind;
  const char* carrier;  // "NoInput" when there is none
  const char* creator;
};
extern const RequestClassInfo kRequestClasses[];
extern const int32_t kRequestClassCount;
extern const RequestInputInfo kRequestInputs[];
extern const int32_t kRequestInputCount;

// Registers a new request of class Request (its kind fixed by the class, or given) with
// the input carrier that the catalogue lists for that kind; the pending list owns it from
// here. Returns the request's id for the stanza.
template <class Request, class Carrier>
int32_t NWO_AddRequest(CNetworkProc* proc, std::unique_ptr<Carrier> input) {
  static_assert(Request::kKind != kKindGiven, "this class takes its kind from its creator");
  static_assert(RequestTakesInput<Request, Carrier>(Request::kKind), "the catalogue lists no such input");
  auto request = std::make_unique<Request>(proc);
  request->input = input.release();
  const int32_t id = request->id;
  CRequestList::Add(request.release());
  return id;
}

template <class Request, int32_t Kind, class Carrier>
int32_t NWO_AddRequestOfKind(CNetworkProc* proc, std::unique_ptr<Carrier> input) {
  static_assert(RequestTakesInput<Request, Carrier>(Kind), "the catalogue lists no such input");
  auto request = std::make_unique<Request>(proc, Kind);
  request->input = input.release();
  const int32_t id = request->id;
  CRequestList::Add(request.release());
  return id;
}

// A request without input.
template <class Request> int32_t NWO_AddRequest(CNetworkProc* proc) {
  static_assert(RequestTakesInput<Request, NoInput>(Request::kKind), "the catalogue lists an input");
  auto request = std::make_unique<Request>(proc);
  const int32_t id = request->id;
  CRequestList::Add(request.release());
  return id;
}

// A request of a given kind without input.
template <class Request, int32_t Kind> int32_t NWO_AddRequestOfKind(CNetworkProc* proc) {
  static_assert(RequestTakesInput<Request, NoInput>(Kind), "the catalogue lists an input");
  auto request = std::make_unique<Request>(proc, Kind);
  const int32_t id = request->id;
  CRequestList::Add(request.release());
  return id;
}

}  // namespace wirelane
