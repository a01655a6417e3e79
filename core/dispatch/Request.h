// Requests that wait for an answer, and the carriers of their input and result records.
#pragma once

#include <cstdint>

struct NWOS_CallbackFucInfo;

namespace wirelane {

struct XmlNode;
class CNetworkProc;

// Completion codes delivered with callbacks.
enum RequestCode : int32_t {
  REQUEST_OK = 0,
  REQUEST_TIMEOUT = 2,
  REQUEST_CONNECTION_LOST = 3,
  NWO_ERROR_CODE_PROTO_NO_ELEMENT = 11,  // an answer without an element it must have
  REQUEST_UPLOAD_NOT_COMPLETE = 231,
  REQUEST_NO_ERROR_INFO = 0x7FFFFFFF,
};

constexpr int32_t kMediaStartSessionKind = 156;
constexpr int32_t kDefaultRequestTimeoutSeconds = 120;
constexpr int32_t kGroupRequestTimeoutSeconds = 300;
// A request slower than this is reported in detail to the statistics.
constexpr uint64_t kSlowRequestMs = 2000;

// The next id of the process-wide request counter (it starts at 10, so the first is 11).
int32_t NextRequestId();

// The ids the calling thread itself took, counted from its start. Background work
// (keep-alive, clock sync) takes ids from the same counter on other threads, so a caller
// that needs the id its own call took reads it here rather than guessing from the counter.
uint64_t RequestIdsTakenOnThisThread();
// The id this thread took as its `index`-th (0-based), or 0 when it is older than the last
// 64 or not taken yet.
int32_t RequestIdTakenOnThisThread(uint64_t index);

// Base of every carrier of a request's input, result or extra record.
class CParameter {
 public:
  explicit CParameter(void* payload = nullptr) : m_payload(payload) {}
  CParameter(const CParameter&) = delete;
  CParameter& operator=(const CParameter&) = delete;
  virtual ~CParameter() = default;

  void* GetValue() const { return m_payload; }
  virtual bool IsEqual(const CParameter* other) const;
  virtual const char* ClassName() const { return "CParameter"; }
  bool IsSameClass(const CParameter* other) const;

 protected:
  void* m_payload;
};

// A copied wide text.
class CParam_WString : public CParameter {
 public:
  explicit CParam_WString(const char16_t* text);
  ~CParam_WString() override;
  bool IsEqual(const CParameter* other) const override;
  const char* ClassName() const override { return "CParam_WString"; }
  const char16_t* text() const { return static_cast<const char16_t*>(m_payload); }
};

// One int32 value.
class CParam_Int : public CParameter {
 public:
  explicit CParam_Int(int32_t value);
  ~CParam_Int() override;
  bool IsEqual(const CParameter* other) const override;
  const char* ClassName() const override { return "CParam_Int"; }
  int32_t value() const { return m_payload ? *static_cast<const int32_t*>(m_payload) : 0; }
};

class CRequest {
 public:
  CRequest(CNetworkProc* owner, int32_t kind, int32_t timeoutSeconds = kDefaultRequestTimeoutSeconds);
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;
  virtual ~CRequest();

  // Reads the answer into the result (the request classes give it).
  virtual void IqResult(XmlNode* iq, CNetworkProc* proc) = 0;
  // Reads an error answer into the completion code.
  virtual void IqError(XmlNode* iq, CNetworkProc* proc);
  // False once done, invalidated, or older than its time-out.
  virtual bool IsAlive() const;

  // Marks the request done with code; the request takes over the result carrier.
  void SetResult(int32_t code, CParameter* result, bool raise);
  // Milliseconds since the request was made.
  uint64_t ElapsedMs() const;
  // More than the time-out has passed since the request was made.
  bool TimedOut() const;

  CNetworkProc* owner = nullptr;
  int32_t kind = 0;
  int32_t id = 0;
  uint64_t createTick = 0;
  bool done = false;
  int32_t timeoutSeconds = kDefaultRequestTimeoutSeconds;
  NWOS_CallbackFucInfo* callbackInfo = nullptr;  // freed with the record allocator
  CParameter* input = nullptr;
  CParameter* result = nullptr;
  CParameter* extra = nullptr;
  int32_t errorCode = 0;
  bool invalid = false;
};

// The generic request: a "result" answer without error completes it with code 0; any
// other answer goes to its error reader.
class CIqResult : public CRequest {
 public:
  CIqResult(CNetworkProc* owner, int32_t kind, int32_t timeoutSeconds = kDefaultRequestTimeoutSeconds)
      : CRequest(owner, kind, timeoutSeconds) {}
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
};

// The generic request of group sessions, with their longer time-out.
class CIqGroup : public CIqResult {
 public:
  CIqGroup(CNetworkProc* owner, int32_t kind) : CIqResult(owner, kind, kGroupRequestTimeoutSeconds) {}
  // The group service's error conditions.
  void IqError(XmlNode* iq, CNetworkProc* proc) override;
};

// The stanza error condition under an <error> element: the child whose xmlns is the
// stanzas namespace. False when the element is not named "error" or has none.
bool NWO_FindStanzaErrorNode(XmlNode* error, XmlNode** child);
// The application-specific condition: the first child with an xmlns other than that one.
bool NWO_FindAppErrorNode(XmlNode* error, XmlNode** child);
// The code of a stanza error condition name, or 0x7FFFFFFF for an unknown one.
int32_t StanzaErrorCode(const char* condition);

// Completes a request: statistics, then the owner's callback procedure. The caller
// deletes the request afterwards.
void APF_CallbackHandler2(CRequest* request);

}  // namespace wirelane
