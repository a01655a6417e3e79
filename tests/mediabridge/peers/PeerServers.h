// The servers two or more Mediabridge peers need on loopback: the traversal server that
// tells each client the address it is seen at, and the relay service that joins the two
// TCP connections naming one relay session.
//
//   TraversalServer traversal;          // config.wPort = traversal.Port()
//   RelayService relay;                  // answer the relay request with relay.Answer(sid)
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mediabridge/mediabridge.h"
#include "testkit/TcpServer.h"

namespace peers {

// Answers every binding request with the address it came from.
class TraversalServer {
 public:
  TraversalServer() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TraversalServer() {
    stop_ = true;
    shutdown(socket_, SHUT_RDWR);
    thread_.join();
    close(socket_);
  }
  uint16_t Port() const { return port_; }
  // What a connection is initialised with to gather its address here.
  MediaConnectConfig Config() const {
    MediaConnectConfig config{};
    std::strcpy(config.szServer, "127.0.0.1");
    config.wPort = port_;
    return config;
  }

 private:
  void Serve() {
    unsigned char buffer[2048];
    while (!stop_) {
      timeval wait{0, 100000};
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      if (select(socket_ + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 8 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;
      unsigned char reply[32] = {0x01, 0x01, 0x00, 0x18};
      std::memcpy(reply + 4, buffer + 4, 4);
      reply[8] = 0x00;
      reply[9] = 0x01;
      reply[10] = 0x00;
      reply[11] = 0x14;
      reply[13] = 0x01;
      std::memcpy(reply + 14, &from.sin_port, 2);
      std::memcpy(reply + 16, &from.sin_addr, 4);
      sendto(socket_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  int socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A relay session id as the server names one.
constexpr const char* kRelaySid = "c0ffee0123456789abcdef0123456789abcdef01";

// The relay service: each connection names its relay session in the channel handshake;
// the two connections of one session are joined and their bytes passed both ways for as
// long as the session lasts, idle spells included.
class RelayService {
 public:
  RelayService()
      : server_([this](testkit::Connection& connection) { Serve(connection); }) {}
  ~RelayService() {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  uint16_t Port() const { return server_.Port(); }
  size_t Joined() const { return joined_.load(); }
  // The server's answer to a relay request: this service, for the relay session `sid`.
  std::string Answer(const std::string& sid) const {
    return "<iq type='result' id='{id}'><query xmlns='eicms:relay'><sid>" + sid +
           "</sid><server host='127.0.0.1' port='" + std::to_string(Port()) +
           "' proto='tcp'/><auth>tok</auth></query></iq>";
  }

 private:
  // One relay session: its two ends, and how many of them still pass bytes to the other.
  struct Session {
    testkit::Connection* ends[2] = {nullptr, nullptr};
    int forwarding = 0;
  };

  void Serve(testkit::Connection& connection) {
    const auto greeting = connection.ReadExactly(3);
    if (!greeting || (*greeting)[0] != 0x05) return;
    connection.Write(std::string("\x05\x00", 2));
    const auto request = connection.ReadExactly(45);
    if (!request) return;
    const std::string sid = request->substr(3, 40);
    connection.Write(std::string("\x05\x00\x00\x00\x00", 5));
    std::shared_ptr<Session> session;
    int side = 0;
    {
      std::unique_lock<std::mutex> guard(lock_);
      const auto waiting = waiting_.find(sid);
      if (waiting == waiting_.end()) {
        session = std::make_shared<Session>();
        session->ends[0] = &connection;
        waiting_[sid] = session;
        changed_.wait_for(guard, std::chrono::seconds(60), [&] { return session->ends[1] || stopping_; });
        if (!session->ends[1]) {
          // Nobody came: the session is forgotten with this connection, so no later one
          // is joined to a connection that is gone.
          waiting_.erase(sid);
          return;
        }
      } else {
        session = waiting->second;
        waiting_.erase(waiting);
        session->ends[1] = &connection;
        session->forwarding = 2;
        side = 1;
        changed_.notify_all();
      }
    }
    ++joined_;
    testkit::Connection& partner = *session->ends[1 - side];
    // The ends may be silent for a while; the relay does not give up on them.
    connection.SetTimeLimit(testkit::kNoLimit);
    while (auto bytes = connection.ReadSome()) {
      if (!partner.Write(*bytes)) break;
    }
    // The partner may still be writing into this connection: it stays until both ends
    // stopped passing bytes (each ends when its client goes or the server stops).
    std::unique_lock<std::mutex> guard(lock_);
    --session->forwarding;
    changed_.notify_all();
    changed_.wait(guard, [&] { return session->forwarding == 0; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Session>> waiting_;
  std::atomic<size_t> joined_{0};
  bool stopping_ = false;
  testkit::TcpServer server_;
};

}  // namespace peers
