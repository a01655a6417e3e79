// The process-wide list of pending requests with its time-out thread. Whoever takes a
// request out of the list delivers (or drops) and deletes it; the list lock is never held
// while a result reader or a callback runs.
#pragma once

#include <cstdint>

namespace wirelane {

struct XmlNode;
class CNetworkProc;
class CParameter;
class CRequest;

class CRequestList {
 public:
  // Appends the request (the list owns it from now on) and starts the time-out thread
  // when none runs. False (logged) for a null request.
  static bool Add(CRequest* request);
  // Takes the request with that id, reads the answer into it and completes it; 0. 1 when
  // no pending request has that id (the answer is then a push).
  static int32_t FindAndResult(int32_t id, XmlNode* iq, CNetworkProc* proc);
  // Completes the request with that id with code and result; 0 whether or not it was
  // found. The carrier is always taken: a caller cannot tell the two cases apart, so one
  // for a request that is gone is freed here.
  static int32_t Complete(int32_t id, int32_t code, CParameter* result, bool raise);
  // Complete for a pending media session start only: 0 completed, 1 unknown id, 3 the
  // request has another kind (it stays pending and the carrier stays the caller's).
  static int32_t CompleteMediaStartSession(int32_t id, int32_t code, CParameter* result);
  // Marks the request invalid: it is dropped on the next time-out pass without callback.
  static int32_t IqInvalid(int32_t id);
  // Deletes, without delivering them, the requests of one network object.
  static void RemoveByOwner(CNetworkProc* owner);
  // Delivers every pending request of one network object with code 3 (connection lost) and
  // takes them out of the list. Only that object's: the list is the process's, and another
  // session's requests (one opened after an account switch, whose connection goes on) stay.
  static void OutputRequestErrorsOf(const CNetworkProc* owner);
  // Deletes every pending request without delivering it and stops the time-out thread:
  // joined, unless it is the calling thread or is still inside a callback after 5 s, when
  // it is handed to the joiner. True when it was joined (or there was none).
  static bool Clear();
  // Waits until a scan or change of the list in progress has finished; 1.
  static int32_t Sync();

  // True while a request of owner has been taken out of the list and is being delivered
  // on some thread; its owner must not be deleted before that ends.
  static bool IsDelivering(const CNetworkProc* owner);
  // Number of pending requests (0 without a list).
  static int32_t Count();
};

}  // namespace wirelane
