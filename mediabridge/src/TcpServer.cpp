/*
 * Accepts members' TCP links and hands each to whoever registered its session id. An accept thread
 * records a link in links_ and queues a task; a pool thread then runs LinkProc, which goes through
 * greeting, request and ping and matches the request against waiting_. lock_ guards both lists.
 * links_ holds the sockets the server still owns, for Stop or DropLink to close; a link leaves it
 * unclosed when the callback takes the socket over. CTcpService owns the pool beside the server
 * and takes both down in a fixed order.
 */
#include "TcpServer.h"

#include <cstring>

#include "ChannelTcp.h"
#include "MediaLog.h"
#include "Module.h"
#include "TcpConnect.h"
#include "WireFormat.h"

namespace mediabridge {

namespace {

// The pool task of one accepted link.
class CTcpLinkTask : public ITask {
 public:
  CTcpLinkTask(CTcpServer* server, SOCKET socket) : server_(server), socket_(socket) { ++Module().taskCount; }
  LONG AddRef() override { return ++count_; }
  LONG Release() override {
    const LONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  INT GetState() override { return live_; }
  void SetState(INT state) override { live_ = state; }
  void Run() override {
    // A task whose state was set to 0 before its turn ends here without touching the server.
    if (live_) server_->LinkProc(socket_);
  }

 protected:
  ~CTcpLinkTask() override { --Module().taskCount; }

 private:
  std::atomic<LONG> count_{1};
  std::atomic<INT> live_{1};
  // A plain pointer, so the server must outlive the task; CTcpService::Stop removes the pool
  // before it frees the server.
  CTcpServer* server_;
  SOCKET socket_;
};

}  // namespace

CTcpServer::~CTcpServer() { Stop(); }

int CTcpServer::Start(IThreadPool* pool, const std::string& address) {
  // This can still be empty when there is no signed-in connection; BindLocalPort then binds to any
  // address.
  address_ = address.empty() ? ConnectedAddress() : address;
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return 0;
  int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Stored before the bind so that Stop closes the socket on the failure path below.
  listening_ = socket;
  port_ = BindLocalPort(socket, address_.c_str());
  if (!port_ || listen(socket, 5) != 0) {
    Stop();
    return 0;
  }
  // Cleared before the thread starts, or AcceptLoop would end at its first check.
  stopping_ = false;
  pool_ = pool;
  acceptThread_.Start([this] {
    AcceptLoop();
    return 0;
  });
  return 1;
}

void CTcpServer::Stop() {
  // Set before the shutdown: AcceptLoop takes a failed accept as the end only when it sees this
  // flag, and otherwise tries again.
  stopping_ = true;
  if (listening_ != INVALID_SOCKET) {
    // shutdown wakes the blocked accept; the descriptor goes once the thread has ended.
    shutdown(listening_, SD_BOTH);
    // The 3000 ms only decide when the wrapper logs the delay; it keeps waiting until the thread
    // has ended.
    acceptThread_.Stop(3000);
    closesocket(listening_);
    listening_ = INVALID_SOCKET;
  }
  // Taken only now because AcceptLoop locks it to record a link; holding it while waiting for that
  // thread could deadlock.
  std::lock_guard<std::mutex> guard(lock_);
  for (Link& link : links_) CloseSocket(link.socket);
  links_.clear();
  port_ = 0;
}

int CTcpServer::Register(const std::string& sessionId, LinkCallback callback) {
  if (stopping_ || sessionId.empty()) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  waiting_.push_back(std::make_shared<Registration>(Registration{sessionId, std::move(callback)}));
  return 1;
}

void CTcpServer::AcceptLoop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const SOCKET socket = accept(listening_, reinterpret_cast<sockaddr*>(&peer), &length);
    if (socket == INVALID_SOCKET) {
      if (stopping_) break;
      Sleep(5);
      continue;
    }
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded before the task is queued, because LinkProc gives up on a socket it cannot find
      // here.
      links_.push_back(Link{socket, AddressText(peer.sin_addr), ntohs(peer.sin_port), nullptr});
    }
    if (pool_) {
      auto* task = new CTcpLinkTask(this, socket);
      pool_->AddTask(task, 1);
      task->Release();
    }
  }
}

void CTcpServer::DropLink(SOCKET socket) {
  std::string address;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->socket == socket) {
        address = it->address;
        CloseSocket(it->socket);
        links_.erase(it);
        break;
      }
    }
  }
  DebugLine(("--------> CTcpServer::LinkProc error, ip: " + address).c_str());
}

void CTcpServer::LinkProc(SOCKET socket) {
  std::string address;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    bool found = false;
    for (const Link& link : links_) {
      if (link.socket == socket) {
        address = link.address;
        port = link.port;
        found = true;
      }
    }
    if (!found) return;
  }
  uint8_t buffer[512];
  // The greeting is 3 bytes and the request 45; the client sends each only after our reply.
  int got = TimedRead(socket, buffer, 3, 5);
  if (got < 3 || buffer[0] != 0x05) return DropLink(socket);
  const uint8_t chosen[] = {0x05, 0x00};
  if (!SendAll(socket, chosen, sizeof chosen)) return DropLink(socket);
  got = TimedRead(socket, buffer, int(kHandshakeRequestSize), 5);
  if (got < int(kHandshakeRequestSize) || stopping_) {
    const Bytes reply = HandshakeReply(1);
    SendAll(socket, reply.data(), reply.size());
    return DropLink(socket);
  }
  const std::string sessionId(reinterpret_cast<const char*>(buffer + 3), kSessionIdLength);
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if ((*it)->sessionId == sessionId) {
        registration = *it;
        // A registration serves one link. Taken out under the lock, it cannot match a second link
        // naming the same id, which gets status 2 unless the id was registered again.
        waiting_.erase(it);
        break;
      }
    }
    if (registration)
      for (Link& link : links_)
        if (link.socket == socket) link.registration = registration;
  }
  if (!registration || stopping_) {
    const Bytes reply = HandshakeReply(2);
    SendAll(socket, reply.data(), reply.size());
    return DropLink(socket);
  }
  const Bytes accepted = HandshakeReply(0);
  if (!SendAll(socket, accepted.data(), accepted.size()) || !AnswerPing(socket, 10) || stopping_)
    return DropLink(socket);
  {
    // From here the socket is the link channel's.
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->socket == socket) {
        links_.erase(it);
        break;
      }
    }
  }
  // Called without lock_, so the callback may call Register on this server without a deadlock.
  registration->callback(sessionId, socket, address, port);
}

CTcpService::~CTcpService() { Stop(); }

// Answers 1 even when the server could not listen; IsListening tells. A repeated call keeps the
// pool and server and only retries the listening.
int CTcpService::Start(const std::string& address) {
  if (!pool_) THRDA_CreateThreadPool(&pool_, 2);
  if (!server_) server_ = std::make_unique<CTcpServer>();
  if (!server_->IsListening()) server_->Start(pool_, address);
  return 1;
}

void CTcpService::Stop() {
  // The accept thread has to end first, since it queues tasks into the pool removed next.
  if (server_) server_->Stop();
  if (pool_) {
    // Queued links still hold the server: let the pool finish them before it goes.
    THRDA_RemoveThreadPool(pool_);
    pool_ = nullptr;
  }
  server_.reset();
}

}  // namespace mediabridge
