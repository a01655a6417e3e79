// A plain Asio client for the test kit's own tests: it verifies the server the way the
// system's clients must (peer certificate against a CA file, and the host name).
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <filesystem>
#include <string>

namespace testclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

inline tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
}

// A loopback port that refuses connections: bound but not listening, so that no other
// socket (nor a connect to itself) can take it while the test runs.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }
  std::uint16_t Port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

inline ssl::context VerifyingContext(const std::filesystem::path& caFile) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(caFile.string());
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Client handshake that checks the certificate chain and that it names `host`.
template <class Stream>
error_code Handshake(ssl::stream<Stream>& stream, const std::string& host) {
  stream.set_verify_callback(ssl::host_name_verification(host));
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  return ec;
}

template <class Stream>
std::string ReadUntil(Stream& stream, std::string& buffer, const std::string& marker) {
  const std::size_t n = asio::read_until(stream, asio::dynamic_buffer(buffer), marker);
  std::string out = buffer.substr(0, n);
  buffer.erase(0, n);
  return out;
}

template <class Stream>
std::string ReadExactly(Stream& stream, std::string& buffer, std::size_t count) {
  if (buffer.size() < count) {
    asio::read(stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(count - buffer.size()));
  }
  std::string out = buffer.substr(0, count);
  buffer.erase(0, count);
  return out;
}

// Reads to the end of the stream and returns what ended it.
template <class Stream>
error_code ReadToEnd(Stream& stream, std::string* received = nullptr) {
  char chunk[4096];
  for (;;) {
    error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    if (received != nullptr) received->append(chunk, n);
    if (ec) return ec;
  }
}

}  // namespace testclient
