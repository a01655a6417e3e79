// The location (main-control) service that clients ask where their messaging servers are,
// as routes of the test kit's HTTP(S) server. It takes the form POST to
// <prefix>/client/vuv/login (login2 for personal accounts), checks the fixed fields and
// the sign against its own salt, and answers with the XML document of the account.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/HttpServer.h"

namespace testkit {

struct MainControlServer {
  std::string host;
  std::string port;  // attribute text as sent; left out when empty
  std::string proto;
  std::string element = "item";  // other spellings test the reader
};

struct MainControlDns {
  std::string domain;
  std::string ip;
  std::string element = "item";
};

// One answer document. Texts go into the XML escaped; `code` absent leaves the element out.
struct MainControlAnswer {
  std::string root = "location";
  std::optional<std::string> code = "0";
  std::optional<std::string> locator;
  std::optional<std::string> gateway;
  std::optional<std::vector<MainControlDns>> dns;
  bool hasAccount = false;
  std::string accountId;
  std::string imId;
  std::string lumCode;
  std::optional<std::vector<MainControlServer>> servers;

  std::string Xml() const;
};

// One request the service received; form values are kept as sent (still encoded).
struct MainControlCall {
  std::string path;
  std::string hostHeader;
  std::string contentType;
  std::string body;
  HeaderList form;
  bool personal = false;
  bool signValid = false;
  std::uint64_t connectionId = 0;

  // The raw value of a form field, or nullopt when the field was not sent.
  std::optional<std::string> Field(const std::string& name) const;
};

// The service's refusal codes.
inline constexpr int kMainControlUnknownAccount = 2;
inline constexpr int kMainControlBadSign = 4;

class MainControlService {
 public:
  explicit MainControlService(std::string salt);

  // Adds POST <prefix>/client/vuv/login and <prefix>/client/vuv/login2 to the server.
  void Mount(HttpServer& server, const std::string& prefix = "");

  // An account by its plain (decoded) name and password. Without a password in the
  // request the answer is given without checks; with one, password and sign must match.
  void AddAccount(const std::string& name, const std::string& password, MainControlAnswer answer);
  // Every following request is answered with this reply instead (until cleared).
  void SetReply(std::optional<HttpResponse> reply);

  HttpResponse Handle(const HttpRequest& request);
  std::vector<MainControlCall> Calls() const;

  // Lower-case hexadecimal SHA-1 of the encoded name, encoded password and salt.
  static std::string Sign(const std::string& encodedName, const std::string& encodedPassword,
                          const std::string& salt);
  // Splits a form body into its name/value pairs without decoding them.
  static HeaderList RawForm(const std::string& body);

 private:
  struct Account {
    std::string name;
    std::string password;
    MainControlAnswer answer;
  };

  HttpResponse Answer(MainControlCall& call);

  std::string salt_;
  mutable std::mutex lock_;
  std::vector<Account> accounts_;
  std::optional<HttpResponse> reply_;
  std::vector<MainControlCall> calls_;
};

// An XML answer of the service with this status and body.
HttpResponse MainControlReply(const std::string& xml, int status = 200);

}  // namespace testkit
