// The feature-flag and detention services on the test kit's HTTP(S) server. Each takes the
// client's JSON request ({"1": client code, "2": version, "3": account, "4": company,
// "5": token}) and answers with what the test scripted; a token other than the accepted one
// is refused with result code -2.
#pragma once

#include <json/json.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/HttpServer.h"

namespace qvtest {

struct FlagRequest {
  std::string service;  // "flag" or "detention"
  std::string body;     // as sent
  Json::Value json;
};

class FlagServices {
 public:
  explicit FlagServices(testkit::HttpServer& server) : server_(server) {
    for (const char* service : {"flag", "detention"}) {
      const std::string name = service;
      server.Route("POST", "/" + name, [this, name](const testkit::HttpRequest& request) {
        FlagRequest seen{name, request.body, {}};
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(request.body.data(), request.body.data() + request.body.size(), &seen.json, nullptr);
        std::string answer;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(seen);
          if (!acceptedToken_.empty() && seen.json["5"].asString() != acceptedToken_)
            answer = "{\"4\":-2}";
          else
            answer = name == "flag" ? flagAnswer_ : detentionAnswer_;
        }
        testkit::HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = answer;
        return response;
      });
    }
  }

  void AnswerFlags(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    flagAnswer_ = std::move(body);
  }
  void AnswerDetention(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    detentionAnswer_ = std::move(body);
  }
  // Requests with any other token are refused with result code -2.
  void AcceptOnlyToken(std::string token) {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptedToken_ = std::move(token);
  }

  std::vector<FlagRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<FlagRequest> Requests(const std::string& service) const {
    std::vector<FlagRequest> matching;
    for (auto& request : Requests())
      if (request.service == service) matching.push_back(request);
    return matching;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

  std::string FlagUrl() const { return server_.Url("/flag"); }
  std::string DetentionUrl() const { return server_.Url("/detention"); }

 private:
  testkit::HttpServer& server_;
  mutable std::mutex mutex_;
  std::vector<FlagRequest> requests_;
  std::string flagAnswer_ = "{\"4\":0,\"2\":1,\"3\":[]}";
  std::string detentionAnswer_ = "{\"4\":0,\"2\":1,\"3\":[]}";
  std::string acceptedToken_;
};

}  // namespace qvtest
