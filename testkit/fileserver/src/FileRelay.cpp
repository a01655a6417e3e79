/*
 * Plays the relay's side of one file transfer per connection, as FileRelayOptions scripts it.
 * Handle reads the greeting, switches to TLS if that was agreed, reads the request and then
 * follows the role in it: a receiver gets the scripted download, while other peers have their
 * bytes stored and acknowledged. uploaded_ and peers_ are shared by the connections and the
 * accessors, so both are touched under mutex_.
 */
#include "testkit/FileRelay.h"

#include <chrono>
#include <thread>

namespace testkit {

// server_ is the last member, so the options, mutex and stores exist before a connection can reach
// Handle, and they outlive it on destruction.
FileRelay::FileRelay(FileRelayOptions options)
    : options_(std::move(options)), server_([this](Connection& connection) { Handle(connection); }) {}

FileRelay::~FileRelay() = default;

std::string FileRelay::Uploaded() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return uploaded_;
}

std::vector<RelayPeer> FileRelay::Peers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return peers_;
}

// Polls every 10 ms, copying the stored bytes each time; a zero wait returns false without
// looking.
bool FileRelay::WaitForUpload(std::size_t bytes, Millis wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Uploaded().size() >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void FileRelay::Handle(Connection& connection) {
  if (options_.holdOpen) connection.SetTimeLimit(kNoLimit);
  RelayPeer peer;
  const auto greeting = connection.ReadExactly(3);
  if (!greeting) return;
  peer.greeting.assign(greeting->begin(), greeting->end());
  const bool tls = options_.offerTls || static_cast<unsigned char>((*greeting)[2]) == 0x01;
  // The explicit length 1 matters for "\x00", which would otherwise become an empty string.
  connection.Write(std::string("\x05", 1) + (tls ? std::string("\x01", 1) : std::string("\x00", 1)));
  if (tls && !connection.StartTls()) return;
  peer.tls = tls;
  const auto request = connection.ReadExactly(47);
  if (!request) return;
  // Bytes 5 to 44 are the digest and byte 45 is the role, where 1 means receiver.
  peer.digest = request->substr(5, 40);
  peer.receiver = static_cast<unsigned char>((*request)[45]) == 0x01;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    peers_.push_back(peer);
  }
  if (options_.silentReply) {
    // Outlasts the 5 s a peer waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  } else {
    connection.Write(std::string("\x05", 1) + (options_.refuse ? std::string("\x05", 1) : std::string("\x00", 1)));
    if (options_.refuse) {
      connection.Close();
      return;
    }
  }
  if (peer.receiver) {
    // An offset at or past the end sends nothing.
    std::string bytes =
        options_.downloadOffset < options_.download.size() ? options_.download.substr(options_.downloadOffset) : "";
    if (options_.cutDownloadAfter && *options_.cutDownloadAfter < bytes.size()) {
      connection.Write(bytes.substr(0, *options_.cutDownloadAfter));
      connection.Close();
      return;
    }
    connection.Write(bytes);
    connection.WaitClosed();
    return;
  }
  // Starting at ackBase makes it count towards uploadSize and ackUntil: base 1000 with uploadSize
  // 5000 ends after 4000 new bytes.
  std::uint64_t received = options_.ackBase;
  std::uint64_t sinceAck = 0;
  auto acknowledge = [&] {
    // The message has four bytes for the count, so only the low 32 bits go out; 8192 is sent as 00
    // 00 20 00.
    const std::uint32_t value = static_cast<std::uint32_t>(received);
    const char message[8] = {0, 1, 0, 4, static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                             static_cast<char>(value >> 8), static_cast<char>(value)};
    connection.Write(std::string(message, 8));
    sinceAck = 0;
  };
  while (options_.uploadSize == 0 || received < options_.uploadSize) {
    const auto piece = connection.ReadSome();
    if (!piece || piece->empty()) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      uploaded_ += *piece;
    }
    received += piece->size();
    sinceAck += piece->size();
    if (options_.ackUntil && received >= *options_.ackUntil) continue;
    if (sinceAck >= options_.ackEvery) acknowledge();
  }
  acknowledge();
  connection.Close();
}

}  // namespace testkit
