// The feature-switch service as a route of the test kit's HTTP(S) server: it takes the
// POST of a client (query appId, client, uid, cid, appVersion; a JSON description of the
// client as body), records it, and answers with the modules and flags it was given.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/HttpServer.h"

namespace testkit {

struct SwitchFlagSpec {
  std::string name;
  int flag = 0;
};

struct SwitchModuleSpec {
  std::string key;
  int ver = 0;
  std::vector<SwitchFlagSpec> flags;
};

// One request the service received.
struct SwitchCall {
  std::string method;
  std::string query;       // raw, as sent
  HeaderList queryParams;  // decoded
  HeaderList headers;
  std::string body;
};

class SwitchService {
 public:
  // Adds the route (any method, so that a wrong one is recorded too).
  void Mount(HttpServer& server, const std::string& path = "/switch");
  void SetModules(std::vector<SwitchModuleSpec> modules);
  // Every following request is answered with this reply instead (until cleared).
  void SetReply(std::optional<HttpResponse> reply);

  HttpResponse Handle(const HttpRequest& request);
  std::vector<SwitchCall> Calls() const;

  // {"modules":[{"key":..,"value":{"ver":..,"flagArr":[{"name":..,"flag":..},..]}},..]}
  static std::string ModulesJson(const std::vector<SwitchModuleSpec>& modules);

 private:
  mutable std::mutex lock_;
  std::vector<SwitchModuleSpec> modules_;
  std::optional<HttpResponse> reply_;
  std::vector<SwitchCall> calls_;
};

// A JSON answer with this status and body.
HttpResponse JsonReply(const std::string& body, int status = 200);

}  // namespace testkit
