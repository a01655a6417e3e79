/*
 * Answers form-encoded login POSTs on two paths of the test HTTP server with XML, and records what
 * was sent. Handle splits the body into still-encoded fields, checks the signature over them, lets
 * Answer choose the reply and then stores the call. The accounts, the fixed reply and the recorded
 * calls share one non-recursive mutex; Answer takes it itself, so it must be called without it
 * held.
 */
#include "testkit/MainControlService.h"

#include "testkit/Digest.h"

namespace testkit {

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// An absent value writes nothing, while an empty string still writes an element with no text, so
// the two stay distinguishable in the answer.
void Element(std::string& xml, const char* name, const std::optional<std::string>& text) {
  if (!text) return;
  xml += "<" + std::string(name) + ">" + Escaped(*text) + "</" + name + ">";
}

std::string Attribute(const char* name, const std::string& value) {
  return " " + std::string(name) + "=\"" + Escaped(value) + "\"";
}

// The form value as the service reads it: '+' is a blank and %XX a byte.
std::string Decoded(const std::string& raw) {
  // A raw value comes from RawForm, which has already split at '&', so the query built here stays
  // a single pair.
  HeaderList pairs = ParseQuery("v=" + raw);
  return pairs.empty() ? std::string() : pairs.front().second;
}

}  // namespace

std::string MainControlAnswer::Xml() const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + root + ">";
  Element(xml, "code", code);
  Element(xml, "locator", locator);
  Element(xml, "gateway", gateway);
  // An engaged but empty list still writes the enclosing element. Element names go in unescaped
  // here, unlike attribute values, so they must be valid XML names.
  if (dns) {
    xml += "<dns>";
    for (const MainControlDns& item : *dns)
      xml += "<" + item.element + Attribute("domain", item.domain) + Attribute("ip", item.ip) + "/>";
    xml += "</dns>";
  }
  if (hasAccount) {
    xml += "<account>";
    Element(xml, "id", accountId);
    Element(xml, "im_id", imId);
    Element(xml, "lum_code", lumCode);
    xml += "</account>";
  }
  if (servers) {
    xml += "<vuv-server>";
    for (const MainControlServer& server : *servers) {
      xml += "<" + server.element + Attribute("host", server.host);
      if (!server.port.empty()) xml += Attribute("port", server.port);
      xml += Attribute("proto", server.proto) + "/>";
    }
    xml += "</vuv-server>";
  }
  return xml + "</" + root + ">";
}

std::optional<std::string> MainControlCall::Field(const std::string& name) const {
  // The first field of that name wins when it is repeated. The value is still encoded, and a field
  // sent without a value gives an empty string rather than nullopt.
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return std::nullopt;
}

HttpResponse MainControlReply(const std::string& xml, int status) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
  response.body = xml;
  return response;
}

MainControlService::MainControlService(std::string salt) : salt_(std::move(salt)) {}

std::string MainControlService::Sign(const std::string& encodedName, const std::string& encodedPassword,
                                     const std::string& salt) {
  // The values are hashed exactly as sent, without separators: a name sent as a%40b enters the
  // digest as those five characters, not as a@b.
  return Sha1Hex(encodedName + encodedPassword + salt);
}

// Splits the body but decodes nothing, because the signature covers the encoded text. For example,
// "a=1&&b" gives (a, 1) and (b, empty): the empty part is dropped and a part without '=' becomes a
// name with an empty value.
HeaderList MainControlService::RawForm(const std::string& body) {
  HeaderList out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string part = body.substr(start, amp - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      out.emplace_back(part.substr(0, eq), eq == std::string::npos ? std::string() : part.substr(eq + 1));
    }
    start = amp + 1;
  }
  return out;
}

void MainControlService::Mount(HttpServer& server, const std::string& prefix) {
  // The handlers keep a pointer to this service, so it must outlive the routes on the server.
  for (const char* path : {"/client/vuv/login", "/client/vuv/login2"})
    server.Route("POST", prefix + path, [this](const HttpRequest& request) { return Handle(request); });
}

void MainControlService::AddAccount(const std::string& name, const std::string& password, MainControlAnswer answer) {
  std::lock_guard<std::mutex> lock(lock_);
  accounts_.push_back({name, password, std::move(answer)});
}

void MainControlService::SetReply(std::optional<HttpResponse> reply) {
  std::lock_guard<std::mutex> lock(lock_);
  reply_ = std::move(reply);
}

HttpResponse MainControlService::Handle(const HttpRequest& request) {
  MainControlCall call;
  call.path = request.path;
  call.hostHeader = request.Header("Host");
  call.contentType = request.Header("Content-Type");
  call.body = request.body;
  call.form = RawForm(request.body);
  // The length test comes first because a shorter path would make the subtraction wrap around and
  // compare throw. For "/client/vuv/login2", 18 characters long, the comparison starts at 12.
  call.personal = request.path.size() >= 6 && request.path.compare(request.path.size() - 6, 6, "login2") == 0;
  call.connectionId = request.connectionId;
  const auto name = call.Field("name");
  const auto password = call.Field("password");
  const auto sign = call.Field("sign");
  call.signValid = name && password && sign && *sign == Sign(*name, *password, salt_);

  // The lock is taken only after Answer has returned, since Answer locks the same mutex.
  // Concurrent requests are therefore recorded in the order they finish, not the order they
  // arrive.
  HttpResponse response = Answer(call);
  std::lock_guard<std::mutex> lock(lock_);
  calls_.push_back(std::move(call));
  return response;
}

HttpResponse MainControlService::Answer(MainControlCall& call) {
  {
    // This scope releases the mutex before it is locked again below. The fixed reply is copied,
    // not consumed, so it goes on answering until SetReply changes it, whatever the request
    // contains.
    std::lock_guard<std::mutex> lock(lock_);
    if (reply_) return *reply_;
  }
  // An absent field compares unequal to the text, so leaving one out is refused like a wrong
  // value.
  if (call.Field("action") != "location" || call.Field("client") != "windows" || call.Field("type") != "user")
    return MainControlReply("<location><code>1</code></location>", 400);

  MainControlAnswer refusal;
  const auto name = call.Field("name");
  const auto password = call.Field("password");
  std::lock_guard<std::mutex> lock(lock_);
  for (const Account& account : accounts_) {
    // Names are compared decoded, although the signature was checked over the encoded form. The
    // first account added under a name decides the answer; a later duplicate is not reached.
    if (!name || Decoded(*name) != account.name) continue;
    // A wrong password and an invalid signature give the same code. Both are checked only when a
    // password field was sent; otherwise the name alone selects the answer.
    if (password && (Decoded(*password) != account.password || !call.signValid)) {
      refusal.code = std::to_string(kMainControlBadSign);
      return MainControlReply(refusal.Xml());
    }
    return MainControlReply(account.answer.Xml());
  }
  refusal.code = std::to_string(kMainControlUnknownAccount);
  return MainControlReply(refusal.Xml());
}

std::vector<MainControlCall> MainControlService::Calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

}  // namespace testkit
