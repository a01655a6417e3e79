// The conference host's link server: members' TCP links arrive here, pass the channel
// handshake and the ping on a pool thread, and are handed to the link channel whose
// session id they name.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "UtilThread.h"
#include "basewell/basewell.h"
#include "winsock/winsock2.h"

namespace mediabridge {

// (session id, socket, peer address, peer port): the socket now belongs to the callee.
using LinkCallback = std::function<void(const std::string& sessionId, SOCKET socket, const std::string& address,
                                        uint16_t port)>;

class CTcpServer {
 public:
  ~CTcpServer();
  // Listens on the connected address (or `address` when given) on the first free port of
  // the local range. 1, or 0 when no port was free or listen failed.
  int Start(IThreadPool* pool, const std::string& address = {});
  void Stop();
  bool IsListening() const { return listening_ != INVALID_SOCKET; }
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  // Expects a link for that session id; 1, or 0 when the server does not run or the id is empty.
  int Register(const std::string& sessionId, LinkCallback callback);
  // One accepted link's handshake (run by a pool task).
  void LinkProc(SOCKET socket);

 private:
  struct Registration {
    std::string sessionId;
    LinkCallback callback;
  };
  struct Link {
    SOCKET socket;
    std::string address;
    uint16_t port;
    std::shared_ptr<Registration> registration;
  };
  void AcceptLoop();
  void DropLink(SOCKET socket);

  std::string address_;
  SOCKET listening_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  CUtilThread acceptThread_;
  std::atomic<bool> stopping_{true};
  IThreadPool* pool_ = nullptr;
  std::mutex lock_;
  std::list<std::shared_ptr<Registration>> waiting_;
  std::list<Link> links_;
};

// The link server with its two-thread pool, as a conference service owns it.
class CTcpService {
 public:
  ~CTcpService();
  int Start(const std::string& address = {});
  void Stop();
  CTcpServer* Server() { return server_.get(); }

 private:
  std::unique_ptr<CTcpServer> server_;
  IThreadPool* pool_ = nullptr;
};

}  // namespace mediabridge
