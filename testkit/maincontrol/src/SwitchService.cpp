/*
 * Serves a configurable list of feature modules as JSON and keeps the requests it received. Handle
 * records the request first, then prefers the fixed reply, then checks the request, and only then
 * serializes the modules. One mutex is held throughout, so the record and the answer belong to the
 * same state.
 */
#include "testkit/SwitchService.h"

#include <json/value.h>
#include <json/writer.h>

namespace testkit {

HttpResponse JsonReply(const std::string& body, int status) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
  response.body = body;
  return response;
}

std::string SwitchService::ModulesJson(const std::vector<SwitchModuleSpec>& modules) {
  Json::Value root(Json::objectValue);
  Json::Value list(Json::arrayValue);
  for (const SwitchModuleSpec& module : modules) {
    Json::Value item(Json::objectValue);
    item["key"] = module.key;
    // Indexing the still-null "value" turns it into an object. JsonCpp sorts member names, so key
    // k, ver 2 and flag f=1 give {"key":"k","value":{"flagArr":[{"flag":1,"name":"f"}],"ver":2}}.
    item["value"]["ver"] = module.ver;
    Json::Value flags(Json::arrayValue);
    for (const SwitchFlagSpec& flag : module.flags) {
      Json::Value entry(Json::objectValue);
      entry["name"] = flag.name;
      entry["flag"] = flag.flag;
      flags.append(entry);
    }
    item["value"]["flagArr"] = flags;
    list.append(item);
  }
  root["modules"] = list;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

void SwitchService::Mount(HttpServer& server, const std::string& path) {
  server.Route("*", path, [this](const HttpRequest& request) { return Handle(request); });
}

void SwitchService::SetModules(std::vector<SwitchModuleSpec> modules) {
  std::lock_guard<std::mutex> lock(lock_);
  modules_ = std::move(modules);
}

void SwitchService::SetReply(std::optional<HttpResponse> reply) {
  std::lock_guard<std::mutex> lock(lock_);
  reply_ = std::move(reply);
}

HttpResponse SwitchService::Handle(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(lock_);
  // Recording comes before the checks so that refused requests appear in Calls too.
  calls_.push_back({request.method, request.query, request.queryParams, request.headers, request.body});
  if (reply_) return *reply_;
  // Only the method, appId and uid decide a refusal; the other query parameters are recorded but
  // not checked.
  if (request.method != "POST" || request.Query("appId").empty() || request.Query("uid").empty())
    return JsonReply("{\"error\":{\"code\":400}}", 400);
  return JsonReply(ModulesJson(modules_));
}

std::vector<SwitchCall> SwitchService::Calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

}  // namespace testkit
