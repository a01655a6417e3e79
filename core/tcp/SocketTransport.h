// What the two socket transports (XMPP over TCP and over WebSocket) share: the connection
// of now, its receive callbacks, and the writer thread that takes the owner's queued stanzas and sends them, with
// the keep-alive between sends and a watch beside it for a send that blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/dispatch/SendQueue.h"
#include "core/util/RefenceWrap.h"
#include "core/transport/Wirelane.h"
#include "core/tcp/TcpClient.h"
#include "core/xml/XmlNode.h"

namespace wirelane {

class CSocketTransport;

// A message the socket took whole, and where its bytes end in the connection's stream
// (CTcpClient::SendEndingAt) that took it: only that connection's count judges it.
struct HandedMessage {
  CRefPtr<CElement> element;
  uint64_t end;
  const CTcpClient* connection = nullptr;
};
// Takes from the front of `notes` (in the stream's order) the messages whose last byte the
// peer's system had acknowledged when `acknowledged` bytes of the stream were, and returns
// them: they arrived. Those left are not known sent, and at the connection's end go out again
// or are reported. Every end of a socket connection splits its notes here, and so does the
// pruning of the notes while the connection lasts.
std::vector<CRefPtr<CElement>> TakeArrived(std::deque<HandedMessage>& notes, uint64_t acknowledged);

// How long an end the application asked for lets the socket finish what it took before it
// shuts it (within the close's deadline): a peer that reads acknowledges it at once.
constexpr std::chrono::milliseconds kDrainShare{1000};

// A test's hold on every socket transport's stop between marking the transport stopping and
// shutting its socket, where a closing thread may be descheduled while its writer goes on;
// null (the default) holds nothing.
using ShutHold = void (*)(CSocketTransport& transport);
void NWO_HoldShutForTest(ShutHold hold);
// A test's hold on every socket writer once it has taken an application's message, before
// the message's first byte goes out; null (the default) holds nothing.
using TakenHold = void (*)(CSocketTransport& transport);
void NWO_HoldTakenForTest(TakenHold hold);
// A test's hold on every socket writer once the socket took an application's message whole,
// before the writer notes it; `end` is where the stream ended after its last byte. Null (the
// default) holds nothing.
using HandedHold = void (*)(CTcpClient& tcp, uint64_t end);
void NWO_HoldHandedForTest(HandedHold hold);

class CSocketTransport : public CWirelane {
 public:
  using CWirelane::CWirelane;

  // Marks the transport stopping, closes the socket and waits (bounded) for the writer.
  void Stop() override;
  // Marks it stopping, lets the socket drain (kDrainShare) and then stops: a message the
  // peer's system acknowledged by then is sent; the close resets the connection for the rest.
  void StopAfterSending() override;
  bool SendsInDoubt() override;
  // The connection's local address; the buffer stays as it is between connections.
  void GetLocalIp(char* buffer, int32_t size) override;

  bool WriterRunning() const { return writerRunning.load(); }
  // The connection of now (null between connections), whose send progress the watch reads.
  CRefPtr<CTcpClient> CurrentClient();

 protected:
  // How a writer tests the network: before every pass, or once per idle pause (listing the
  // adapters then costs nothing on a burst); and whether it ends once its owner is no
  // longer valid.
  struct WriterRules {
    bool testNetworkEveryPass = false;
    bool endWithOwner = false;
  };

  // The log-in log's lines of a connect, each with the host, the address and the port.
  struct ConnectTexts {
    const char* publicNetwork;  // no %
    const char* start;          // %d: the proxy type
    const char* succeeded;
    const char* failed;
    // A connect that failed because the transport was stopping is not logged.
    bool quietWhenStopping;
  };
  // Connects `tcp` to the server: on a public network straight first (the machine then
  // reaches the internet by itself, and every later connect goes direct), else through the
  // configured proxy. True when connected.
  bool ConnectToServer(CTcpClient& tcp, const ConnectTexts& texts);

  // Starts the writer thread; false, with `runningText` logged, when one runs already.
  bool StartWriter(const char* runningText);
  // The writer thread's body (RunWriter with the transport's rules and what it adds).
  virtual void WriteThreadProc() = 0;
  // The writer thread's loop, until the transport stops or a send fails (reported then).
  void RunWriter(WriterRules rules);
  // Sends one queued element: TCP_SEND_DONE sent, 3 nothing queued, else a failed send.
  // A writer that took an element sends it whole, however the transport is stopping (a
  // close's drain, StopAfterSending, gives it the drain's share): only a failed send, as
  // once the socket is shut (Stop), ends it before its end. Its first byte waits for the
  // test's hold (HoldTaken).
  virtual int32_t NetworkWriteProc() = 0;
  // A writer's pass on one connection, from before it takes an element until that element
  // is noted or put back. A connection's notes are put back once it is closed and no pass
  // uses it, by whichever of the two comes last (ConnectionClosed), so that two closes at
  // once (a reset task's and a log-in's connect), whichever ends the writer and whichever
  // takes the connection, put them back exactly once and a note made meanwhile is not
  // missed. Taken before the pass's CTakenElement: an element it did not write goes back
  // first, and the notes, sent before it, in front of it.
  class WriterUse {
   public:
    explicit WriterUse(CSocketTransport& transport) : m_transport(transport) {}
    WriterUse(const WriterUse&) = delete;
    WriterUse& operator=(const WriterUse&) = delete;
    ~WriterUse();
    // The connection of now, which this pass sends on (null between connections).
    CRefPtr<CTcpClient> Take();

   private:
    CSocketTransport& m_transport;
    CRefPtr<CTcpClient> m_tcp;
  };
  void HoldTaken(const CElement& element);
  // The writer's note of an application's message that the socket took whole: until the
  // peer's system has acknowledged its last byte, the connection's end puts it back.
  // `end`: where the stream ended just after the element's last byte (SendEndingAt).
  void NoteHanded(CTcpClient& tcp, CElement& element, uint64_t end);
  // Waits until the messages the socket took are settled (the writer sends no more, and the
  // peer's system acknowledged the last message's end, or can acknowledge nothing more), or
  // until `until`, or until the writer waits behind the ending calls' turn (it then sends
  // nothing more). What follows the last message (the stream's end, TLS's closing alert) is
  // not waited for: a server that ended the stream may reset it. True when settled.
  bool WaitDrained(std::chrono::steady_clock::time_point until);
  // Ends the writer (joined unless this is its thread) and closes and lets go the
  // connection; true when no receive thread is still inside the connection. False when
  // another close had taken the connection: its receive thread may still run.
  bool EndWriterAndConnection();
  // After a close of `tcp`: its notes are put back now, or by the last writer's pass that
  // still uses it (WriterUse).
  void ConnectionClosed(const CRefPtr<CTcpClient>& tcp);

  // The connection's receive callbacks (`self` is the CSocketTransport), each counted as a
  // dispatch while it runs, and the stream parser's for each stanza.
  static int32_t NetworkDataProc(const char* data, int32_t length, void* self);
  static void NetworkErrorHandler(void* self);
  static void OnStanza(XmlNode* node, void* self);
  // A received chunk: 0 to go on reading.
  virtual int32_t OnNetworkData(const char* data, int32_t length) = 0;
  // The connection ended under the receive thread.
  virtual void OnNetworkClosed() = 0;
  // One top-level element of the stream.
  virtual void ProcessProtocol(XmlNode* node) = 0;

  std::mutex clientLock;
  CRefPtr<CTcpClient> client;
  std::mutex writerLock;
  std::condition_variable writerWake;
  std::thread writerThread;
  std::atomic<bool> writerRunning{false};
  // Set while the logout package goes out: the server may end the stream as soon as it reads
  // it, and that end is the logout's to report, not the receive side's.
  std::atomic<bool> logoutInFlight{false};
  // Held while a close retires the parser and resets the stream's state, and while a connect
  // makes the next parser: the reconnection's reset (on a task) and a log-in thread may
  // close one transport at once, and the log-in thread connect again before the other
  // close has ended. Each connect's parser has a serial of its own: a close leaves the
  // state of a connection made since it began to the close of that connection.
  std::mutex parserLock;
  uint64_t parserSerial = 0;
  // The serial of the parser in place (under parserLock).
  uint64_t ParserSerial() {
    std::lock_guard<std::mutex> lock(parserLock);
    return parserSerial;
  }

 private:
  // Takes the writer's watch (under writerLock) and ends it.
  void EndWatch();
  // Once the connection is closed and no writer sends on it: the messages not known sent
  // (those TakeArrived leaves, at what the close recorded) go back to the head of the queue
  // in their order, to go out again after the reconnection or to be reported with the
  // session's end.
  // The connection's notes go in any case; another connection's stay.
  void PutBackUnacknowledged(CTcpClient& tcp);
  // The notes of one connection, taken out of `handed` in their order (under handedLock).
  std::deque<HandedMessage> TakeNotesOf(const CTcpClient& tcp);
  // Where the last message noted on `tcp` ends in its stream (0 without one).
  uint64_t LastNotedEnd(const CTcpClient& tcp);
  // The messages the socket took are settled (WaitDrained), the writer left aside.
  bool MessagesSettled(CTcpClient& tcp);

  std::mutex handedLock;
  std::deque<HandedMessage> handed;

  // The connections writer passes use, each with its count of passes and whether it was
  // closed meanwhile (under useLock, which is taken before handedLock and the queue's lock).
  struct ConnectionUse {
    CRefPtr<CTcpClient> connection;
    int passes = 0;
    bool closed = false;
  };
  std::mutex useLock;
  std::vector<ConnectionUse> uses;

  // The watch beside the writer (CSendWatch): made by the writer after its first send, told
  // to end by the writer as it ends, and joined by whoever joins the writer (a writer that
  // ends on its own leaves it here until then). Last, so that it goes first.
  std::shared_ptr<CSendWatch> writerWatch;
};

}  // namespace wirelane
