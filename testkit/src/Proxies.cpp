/*
 * Runs an HTTP proxy and a SOCKS5 proxy on local ports, which can be told to refuse, demand
 * credentials, or send their replies in awkward pieces. In both, Serve() reads the client's
 * request, adds it to a Journal, dials the target through the TcpServer and then copies bytes
 * between the two connections. The journal entry is made early and updated by index as the
 * exchange moves on, so tests also see requests that were refused. Bytes read beyond a CONNECT
 * request must be put back before the tunnel starts.
 */
#include "testkit/Proxies.h"

#include "HttpText.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <curl/curl.h>

#include <mutex>
#include <sstream>
#include <thread>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr Millis kSplitPause{20};

// A reply of 5 bytes goes out as 2 and 3 with a pause between, so the client is likely to see them
// in separate reads. Less than two bytes cannot be split.
bool SendReply(Connection& c, std::string_view reply, bool split) {
  if (!split || reply.size() < 2) return c.Write(reply);
  const std::size_t half = reply.size() / 2;
  return c.Write(reply.substr(0, half)) && c.Pause(kSplitPause) && c.Write(reply.substr(half));
}

// Sends the reply that opens the tunnel, with the target's first bytes when asked to.
bool OpenTunnel(Connection& client, Connection& target, std::string reply, const ProxyOptions& options) {
  if (options.coalesceTargetGreeting) {
    // Waits for the target to speak first, so it suits protocols in which the server greets. If
    // nothing can be read, the plain reply is sent.
    if (auto greeting = target.ReadSome()) reply += *greeting;
  }
  return SendReply(client, reply, options.splitReplies);
}

// Copies one direction until it ends; an orderly end is passed on as a half close, so the
// other direction can still finish.
void Copy(Connection& from, Connection& to) {
  while (auto data = from.ReadSome()) {
    if (!to.Write(*data)) break;
  }
  const error_code ec = from.LastError();
  // A TLS peer that closes without its closing message shows up as stream_truncated; it counts as
  // an orderly end too.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    to.ShutdownSend();
  } else {
    // After a failure both sides are closed, so that the copy running the other way ends as well
    // and Pump() can join it.
    to.Close();
    from.Close();
  }
}

// Returns only when both directions are done. Each needs its own thread because the reads block,
// and the time limits are lifted because a tunnel may be idle for long.
void Pump(Connection& client, Connection& target) {
  client.SetTimeLimit(kNoLimit);
  target.SetTimeLimit(kNoLimit);
  std::thread back([&] { Copy(target, client); });
  Copy(client, target);
  back.join();
  target.Close();
}

// The parser's buffer may hold bytes that follow the request, such as a TLS hello sent right
// behind CONNECT. Dropping them would break the tunnel.
void UnreadRest(Connection& c, const beast::flat_buffer& buffer) {
  const auto rest = buffer.data();
  c.Unread(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives "::1" and
// 8080. A missing or non-numeric port or an empty host gives false, and host may have been changed
// by then.
bool SplitAuthority(const std::string& authority, std::string& host, std::uint16_t& port) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || colon + 1 == authority.size()) return false;
  host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long value = 0;
  for (std::size_t i = colon + 1; i < authority.size(); ++i) {
    if (authority[i] < '0' || authority[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(authority[i] - '0');
    // Checked after each digit, so a long run of digits cannot overflow value.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return !host.empty();
}

struct AbsoluteUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string pathAndQuery;
};

std::optional<AbsoluteUrl> ParseAbsoluteUrl(const std::string& target) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates the text, so it is copied and released here; a part that the URL lacks gives
  // nullopt.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  // The flag makes libcurl fill in the scheme's usual port when the URL names none.
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || *scheme != "http" || !host || !port) return std::nullopt;
  AbsoluteUrl out;
  // libcurl leaves the brackets around an IPv6 host, so joining and splitting again removes them
  // by the same rule that CONNECT uses.
  if (!SplitAuthority(*host + ":" + *port, out.host, out.port)) return std::nullopt;
  out.pathAndQuery = part(CURLUPART_PATH, 0).value_or("/");
  if (const auto query = part(CURLUPART_QUERY, 0)) out.pathAndQuery += "?" + *query;
  return out;
}

bool CarriesCredentials(const HeaderList& headers, const char* header, const ProxyCredentials& expected) {
  const auto value = FindHeader(headers, header);
  if (!value) return false;
  const std::size_t blank = value->find(' ');
  if (blank == std::string::npos || !beast::iequals(value->substr(0, blank), "Basic")) return false;
  // The scheme's name is compared without regard to case, but Base64 is case-sensitive, so this
  // part must match exactly.
  return value->substr(blank + 1) == Base64(expected.user + ":" + expected.password);
}

template <class Record>
class Journal {
 public:
  std::size_t Add(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    return records_.size() - 1;
  }
  template <class Fn>
  void Update(std::size_t index, Fn fn) {
    std::lock_guard lock(mutex_);
    // Runs under the lock, so fn must not call back into the same journal.
    fn(records_[index]);
  }
  std::vector<Record> All() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// HTTP proxy

struct HttpConnectProxy::Impl {
  HttpProxyOptions options;
  Journal<HttpProxyRecord> journal;
  std::unique_ptr<TcpServer> tcp;  // last: stops before the rest goes

  // Builds the whole reply as text, so that SendReply() can cut it anywhere. A 200 has neither
  // body nor Content-Length, because what follows its header already belongs to the tunnel.
  std::string StatusLine(int status, bool keepAlive) const {
    http::response<http::empty_body> reply;
    reply.version(options.replyVersion);
    reply.result(static_cast<unsigned>(status));
    std::string body;
    if (status == 200) {
      reply.reason("Connection established");
    } else {
      if (status == 407) reply.set(http::field::proxy_authenticate, "Basic realm=\"testkit\"");
      // Real proxies explain a refusal in a page of their own; a client that keeps the
      // connection must read past it before its next request.
      body = "<html><head><title>" + std::to_string(status) + "</title></head><body><h1>" +
             std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status))) +
             "</h1></body></html>\n";
      reply.set(http::field::content_type, "text/html");
      reply.content_length(body.size());
      reply.keep_alive(keepAlive);
    }
    std::ostringstream out;
    out << reply << body;
    return out.str();
  }

  void Serve(Connection& c) {
    c.SetTimeLimit(kNoLimit);
    // Outside the loop, because it can hold the beginning of a request that follows on the same
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      error_code ec;
      http::read(c, buffer, parser, ec);
      if (ec) return;
      auto& message = parser.get();
      HttpProxyRecord record;
      record.method = std::string(message.method_string());
      record.target = std::string(message.target());
      record.version = message.version();
      record.connectionId = c.Id();
      for (const auto& field : message) record.headers.emplace_back(field.name_string(), field.value());
      // Without configured credentials everyone is authorized, whatever header they send.
      record.authorized =
          !options.credentials || CarriesCredentials(record.headers, "Proxy-Authorization", *options.credentials);
      const std::size_t index = journal.Add(record);
      auto answer = [&](int status, bool keepAlive) {
        // The status is noted before the reply leaves, so a client that has seen the reply finds
        // it in the journal.
        journal.Update(index, [status](HttpProxyRecord& r) { r.status = status; });
        return SendReply(c, StatusLine(status, keepAlive), options.splitReplies);
      };

      if (!record.authorized) {
        // The connection is kept if the client wants it, so that it can repeat the request with
        // credentials; that repeat gets a journal entry of its own.
        if (!answer(407, message.keep_alive()) || !message.keep_alive()) return;
        continue;
      }
      if (message.method() == http::verb::connect) {
        Tunnel(c, buffer, record.target, index, answer);
        return;
      }
      Forward(c, message, index, answer);
      return;
    }
  }

  template <class Answer>
  void Tunnel(Connection& c, const beast::flat_buffer& buffer, const std::string& authority, std::size_t index,
              Answer& answer) {
    // A forced status answers without looking at the target or dialling it. It applies to CONNECT
    // and not to plain requests.
    if (options.forcedStatus) {
      answer(*options.forcedStatus, false);
      return;
    }
    std::string host;
    std::uint16_t port = 0;
    if (!SplitAuthority(authority, host, port)) {
      answer(400, false);
      return;
    }
    auto target = tcp->Dial(host, port);
    if (!target) {
      answer(502, false);
      return;
    }
    journal.Update(index, [](HttpProxyRecord& r) { r.status = 200; });
    // Must come before the tunnel's first read from the client, or the bytes would arrive out of
    // order or not at all.
    UnreadRest(c, buffer);
    if (!OpenTunnel(c, *target, StatusLine(200, true), options)) return;
    Pump(c, *target);
  }

  // A plain request in absolute form: sent on to the target with its path only, one request
  // per connection, and the target's answer copied back.
  template <class Answer>
  void Forward(Connection& c, http::request<http::string_body>& message, std::size_t index, Answer& answer) {
    const auto url = ParseAbsoluteUrl(std::string(message.target()));
    if (!url) {
      answer(400, false);
      return;
    }
    auto target = tcp->Dial(url->host, url->port);
    if (!target) {
      answer(502, false);
      return;
    }
    message.target(url->pathAndQuery);
    // Credentials and Proxy-Connection are meant for this proxy alone, so the target does not get
    // them.
    message.erase(http::field::proxy_authorization);
    message.erase("Proxy-Connection");
    // Asks the target to close after its answer. That close is what ends the Copy() below, which
    // does not look for the end of the response.
    message.keep_alive(false);
    error_code ec;
    http::write(*target, message, ec);
    if (ec) {
      answer(502, false);
      return;
    }
    // Zero marks an answer that came from the target and not from the proxy itself.
    journal.Update(index, [](HttpProxyRecord& r) { r.status = 0; });
    target->SetTimeLimit(kNoLimit);
    // One direction is enough, as the request, body included, has already been sent.
    Copy(*target, c);
  }
};

HttpConnectProxy::HttpConnectProxy(HttpProxyOptions options) : impl_(std::make_unique<Impl>()) {
  // In place before the server starts, since Serve() reads the options without a lock.
  impl_->options = std::move(options);
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Serve(c); });
}

HttpConnectProxy::~HttpConnectProxy() { impl_->tcp.reset(); }

std::uint16_t HttpConnectProxy::Port() const { return impl_->tcp->Port(); }
std::string HttpConnectProxy::Url() const { return "http://" + impl_->tcp->Address(); }
std::vector<HttpProxyRecord> HttpConnectProxy::Requests() const { return impl_->journal.All(); }

// ---------------------------------------------------------------------------------------
// SOCKS5 proxy

struct Socks5Proxy::Impl {
  Socks5Options options;
  Journal<Socks5Record> journal;
  std::unique_ptr<TcpServer> tcp;  // last: stops before the rest goes

  static std::uint8_t Byte(const std::string& bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

  // Method 0 means no authentication, 2 user and password, and 0xFF that nothing offered will do.
  // With credentials configured only 2 is acceptable; without them 0 is preferred and 2 taken if
  // it is all there is. A forced method is used even if the client did not offer it.
  std::uint8_t ChooseMethod(const std::vector<std::uint8_t>& offered) const {
    if (options.forcedMethod) return *options.forcedMethod;
    auto offers = [&](std::uint8_t method) {
      return std::find(offered.begin(), offered.end(), method) != offered.end();
    };
    if (options.credentials) return offers(2) ? 2 : 0xFF;
    if (offers(0)) return 0;
    return offers(2) ? 2 : 0xFF;
  }

  // Reads the user/password sub-negotiation; true when the proxy accepts it.
  bool Login(Connection& c, std::size_t index) {
    const auto head = c.ReadExactly(2);
    if (!head) return false;
    // The second byte of the head is the user's length; the password follows with a length byte of
    // its own. A failed read leaves the later values empty, so one check at the end covers them
    // all.
    const auto user = c.ReadExactly(Byte(*head, 1));
    const auto passwordLength = user ? c.ReadExactly(1) : std::nullopt;
    const auto password = passwordLength ? c.ReadExactly(Byte(*passwordLength, 0)) : std::nullopt;
    if (!password) return false;
    ProxyCredentials login{*user, *password};
    // Without configured credentials any login is accepted, as long as the sub-negotiation has
    // version 1.
    const bool accepted = Byte(*head, 0) == 1 && (!options.credentials || *options.credentials == login);
    journal.Update(index, [&](Socks5Record& r) {
      r.login = login;
      r.authorized = accepted;
    });
    // The client is told the outcome either way, but a refused login still returns false and ends
    // the connection.
    return SendReply(c, std::string{'\x01', static_cast<char>(accepted ? 0 : 1)}, options.splitReplies) && accepted;
  }

  // Lays out version, code, a reserved zero, address type, address and port. Without a connection
  // the address is IPv4 and all zeros with port 0, so a failure reply keeps its full 10 bytes.
  static std::string Reply(std::uint8_t code, const Connection* bound) {
    std::string reply{'\x05', static_cast<char>(code), '\x00'};
    error_code ec;
    const auto address = bound ? asio::ip::make_address(bound->LocalAddress(), ec) : asio::ip::address();
    if (bound && !ec && address.is_v6()) {
      reply += '\x04';
      for (auto b : address.to_v6().to_bytes()) reply += static_cast<char>(b);
    } else {
      reply += '\x01';
      const auto v4 = bound && !ec && address.is_v4() ? address.to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
      for (auto b : v4) reply += static_cast<char>(b);
    }
    const std::uint16_t port = bound ? bound->LocalPort() : 0;
    // The high byte goes first: port 8080 is 0x1F90 and is sent as 1F 90.
    reply += static_cast<char>(port >> 8);
    reply += static_cast<char>(port & 0xFF);
    return reply;
  }

  void Serve(Connection& c) {
    const auto head = c.ReadExactly(2);
    // The greeting is the version and a count, followed by that many method bytes.
    if (!head || Byte(*head, 0) != 5) return;
    const auto methods = c.ReadExactly(Byte(*head, 1));
    if (!methods) return;
    Socks5Record record;
    record.greeting = *head + *methods;
    record.offeredMethods.assign(methods->begin(), methods->end());
    record.chosenMethod = ChooseMethod(record.offeredMethods);
    // Method 0 needs no more; for method 2 Login() settles it later.
    record.authorized = record.chosenMethod == 0;
    const std::size_t index = journal.Add(record);
    if (!SendReply(c, std::string{'\x05', static_cast<char>(record.chosenMethod)}, options.splitReplies)) return;
    if (record.chosenMethod == 0xFF) return;
    if (record.chosenMethod == 2 && !Login(c, index)) return;
    // A forced method with no implementation here is announced to the client, and then the
    // connection ends.
    if (record.chosenMethod != 0 && record.chosenMethod != 2) return;

    // Version, command, a reserved byte and the address type, which decides how much is to be read
    // next.
    auto request = c.ReadExactly(4);
    if (!request) return;
    std::string host;
    const std::uint8_t type = Byte(*request, 3);
    if (type == 1 || type == 4) {
      const auto raw = c.ReadExactly(type == 1 ? 4 : 16);
      if (!raw) return;
      *request += *raw;
      if (type == 1) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(raw->begin(), raw->end(), bytes.begin());
        host = asio::ip::address_v4(bytes).to_string();
      } else {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(raw->begin(), raw->end(), bytes.begin());
        host = asio::ip::address_v6(bytes).to_string();
      }
    } else if (type == 3) {
      // A name is sent with its length in one byte in front. It is passed to Dial() as it stands,
      // so the proxy resolves it and not the client.
      const auto length = c.ReadExactly(1);
      const auto name = length ? c.ReadExactly(Byte(*length, 0)) : std::nullopt;
      if (!name) return;
      *request += *length + *name;
      host = *name;
    }
    // An unknown address type tells nothing about the address's length, so no more can be read and
    // the port stays empty.
    const auto portBytes = type == 1 || type == 3 || type == 4 ? c.ReadExactly(2) : std::nullopt;
    if (portBytes) *request += *portBytes;
    // Bytes 1F 90 give 0x1F << 8 | 0x90, which is 8080.
    const std::uint16_t port = portBytes ? static_cast<std::uint16_t>(Byte(*portBytes, 0) << 8 | Byte(*portBytes, 1)) : 0;
    // Stored before the checks below, so that refused requests appear in the journal with their
    // details.
    journal.Update(index, [&](Socks5Record& r) {
      r.command = Byte(*request, 1);
      r.addressType = type;
      r.host = host;
      r.port = port;
      r.request = *request;
    });

    auto fail = [&](std::uint8_t code) {
      journal.Update(index, [code](Socks5Record& r) { r.reply = code; });
      SendReply(c, Reply(code, nullptr), options.splitReplies);
    };
    if (!portBytes) return fail(8);  // address type not supported
    // A forced reply of 0 is no failure, so it goes on to dial as usual. Other codes are sent
    // without dialling.
    if (options.forcedReply && *options.forcedReply != 0) return fail(*options.forcedReply);
    if (Byte(*request, 0) != 5 || Byte(*request, 1) != 1) return fail(7);  // command not supported
    auto target = tcp->Dial(host, port);
    if (!target) return fail(5);  // connection refused
    journal.Update(index, [](Socks5Record& r) { r.reply = 0; });
    const std::string reply =
        options.boundAddress ? std::string("\x05\x00\x00", 3) + *options.boundAddress : Reply(0, target.get());
    if (!OpenTunnel(c, *target, reply, options)) return;
    Pump(c, *target);
  }
};

Socks5Proxy::Socks5Proxy(Socks5Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Serve(c); });
}

Socks5Proxy::~Socks5Proxy() { impl_->tcp.reset(); }

std::uint16_t Socks5Proxy::Port() const { return impl_->tcp->Port(); }
std::string Socks5Proxy::Url() const { return "socks5://" + impl_->tcp->Address(); }
std::vector<Socks5Record> Socks5Proxy::Requests() const { return impl_->journal.All(); }

}  // namespace testkit
