// What the two HTTP-binding transports (WinInet and libcurl) share: the reading of a reply
// (whole, then parsed, its <body> read and its stanzas dispatched) and the local address of
// the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/transport/Wirelane.h"
#include "core/xml/XMLParse.h"
#include "core/xml/XmlNode.h"

namespace wirelane {

class CElement;
class CNetworkProc;
class CTakenElement;

// A reply is read whole up to this size (the stream parser holds no more at once).
constexpr size_t kMaxBindingReply = 32u * 1024 * 1024;

// Reads a whole reply into buffer (NUL-terminated) through `read`, which fills up to the given
// count and gives 0 at the end; `announced` is the reply's Content-Length (0 or less: none).
// Returns the reply's length.
size_t NWO_ReadWholeReply(int64_t announced, const std::function<uint32_t(char*, uint32_t)>& read,
                          std::vector<char>& buffer);

// Parses a whole reply with a created parser, handing its <body> to `onBody`; false when the
// reply is not well formed.
bool NWO_ParseBindingReply(CXMLParse& parser, const char* text, int32_t length, XmlCallback onBody, void* context);
// The same with a parser of its own: the writer's and the poll's threads may parse replies
// at once, and no lock is held while their stanzas are dispatched.
bool NWO_ParseBindingReply(const char* text, int32_t length, XmlCallback onBody, void* context);

// What the answer to a stanza's POST says of it.
enum class PostFate {
  kTaken,    // 200: the server has it
  kRefused,  // any other answer but 404: the server read it and refused it (a proxy's body
             // limit answers 413); sent again it would be refused again
  kLost,     // no answer at all, or 404 (the server no longer knows the session): it may never
             // have reached the session, and the connection is lost
};
// `status`: the HTTP status, or (below 100) the failure of a POST that got no answer.
PostFate NWO_PostFate(int32_t status);

// How often a message is sent at most; after its last send fails it is reported.
constexpr int32_t kMostMessageSends = 3;

// Settles a taken element whose POST did not get through (`fate` kRefused or kLost). An
// application's message that was refused, or whose POST was lost for the
// kMostMessageSends-th time, leaves the queue for good once `report` has reported it (false:
// it could not, and the session's end reports it); a lost one before that goes back to the
// head of the queue, to go out after the reconnection. Other elements are dropped.
//   if (fate != PostFate::kTaken) NWO_SettleFailedPost(taken, fate, report);
void NWO_SettleFailedPost(CTakenElement& element, PostFate fate, const std::function<bool(const CElement&)>& report);

// What a reply's <body> says of the session: its id (null without one) and whether the server
// ended it for an unsupported version.
struct BindingBody {
  const char* sid = nullptr;
  bool unsupportedVersion = false;
};
BindingBody NWO_ReadBindingBody(const XmlNode* root);

// Hands each child of a reply's <body> to its dispatcher (message, presence, iq), noting
// the receive time; other names are logged in `category`.
void NWO_DispatchBodyChildren(XmlNode* root, CWirelane* transport, CNetworkProc* owner, const char* category);

// The session of an HTTP-binding connection: the server names it in the reply to the
// authentication, and every later request goes to its path. The threads that read replies
// note ids; the writer and the poll read the path.
class CBindingSession {
 public:
  enum Seen { kNoId, kStarted, kSame, kOther };
  // Notes the id a reply's <body> carries: the first one starts the session, a later one
  // either matches it or belongs to another session (that reply is dropped).
  Seen Note(const char* given);
  std::string Path() const;
  // Forgets the session: the next id starts a new one.
  void End();

  // Cleared alone when the log-out is sent: the session's path stays for what is in flight.
  std::atomic<bool> established{false};

 private:
  mutable std::mutex lock_;
  std::string sid_;
  std::string path_;
};

// How a transport logs a reply that is not well formed: the category and the text before
// the masked reply.
struct UnparsedReplyLog {
  const char* category;
  const char* text;
};

// What both HTTP-binding transports (WinInet and libcurl) are: a server host and port, a
// session the server names, requests to its path, and replies whose <body> children are
// dispatched.
class CHttpBindingTransport : public CWirelane {
 public:
  using CWirelane::CWirelane;

  // The local address a connection to the server gets (learnt over a side connection).
  void GetLocalIp(char* buffer, int32_t size) override;
  std::string Host() const;

  // Queues the token authentication: 0, or -1 without log-in information.
  int32_t StartAuth() override;

  // Ends the local-address check that runs now, and any that starts before the next
  // connection. The owner's close ends it through Stop; the log-out of an established
  // session leaves the owner's `closing` alone (the session still sends its end), so the
  // log-out ends it here.
  void GiveUpLocalIp() { localIpGivenUp = true; }

  int32_t AuthRequestId() const { return authRequestId.load(); }
  // Reports a message that the writer gave up (NWO_SettleFailedPost); false without an owner.
  bool ReportMessageFailed(const CElement& element);
  bool Established() const { return session.established.load(); }
  std::string SessionPath() const { return session.Path(); }

 protected:
  // Notes the reply's session id (`given`), starting the session on its first one, and
  // dispatches the reply's stanzas; a reply of another session is dropped and logged in
  // `sessionCategory`, stanzas of unknown names in `category`.
  void ProcessBody(XmlNode* root, const char* given, const char* sessionCategory, const char* category);
  // Opens what the session needs once it has a path (the poll, the keep-alive); false fails
  // the session.
  virtual bool StartSession() = 0;

  void SetHost(std::string value);
  // From Stop: the owner's close gives up the local-address check.
  void GiveUpLocalIpOnClose();
  // From Connect, before the connection begins: the check of a new connection starts afresh,
  // unless the owner is closing.
  void ResetLocalIpCheck();
  // Parses a whole reply, handing its <body> to OnBody; a reply that is not well formed is
  // logged and ends the connection.
  bool ParseReply(int32_t length, const char* text, const UnparsedReplyLog& log);
  // A parsed reply's <body>, on the thread that read the reply.
  virtual void OnBody(XmlNode* root) = 0;

  CBindingSession session;
  std::atomic<int32_t> authRequestId{0};
  uint16_t port = 0;
  // What the local-address check watches: it ends its look-ups once this is set.
  std::atomic<bool> localIpGivenUp{false};

 private:
  static void OnBodyEnd(XmlNode* root, void* self);

  // Guards the host, which a fall-back to the last known address changes.
  mutable std::mutex textLock;
  std::string host;
};

// The local IPv4 address a connection to the server gets, learnt over a side connection
// (through the system proxy when one is set); the buffer stays as it is on failure. Once
// `givenUp` (the transport's, which the session's close and its log-out set; null for none)
// is set, the look-ups of the proxy's and the server's names end at once.
void NWO_HttpTransportLocalIp(const std::string& host, uint16_t port, char* buffer, int32_t size,
                              const std::atomic<bool>* givenUp = nullptr);

}  // namespace wirelane
