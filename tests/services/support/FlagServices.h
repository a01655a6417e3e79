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
  // The routes share the state, so a request that a library thread still makes while the
  // test tears down (the server stops after this object) finds it alive.
  explicit FlagServices(testkit::HttpServer& server) : server_(server), state_(std::make_shared<State>()) {
    for (const char* service : {"flag", "detention"}) {
      const std::string name = service;
      server.Route("POST", "/" + name, [state = state_, name](const testkit::HttpRequest& request) {
        FlagRequest seen{name, request.body, {}};
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(request.body.data(), request.body.data() + request.body.size(), &seen.json, nullptr);
        std::string answer;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->requests.push_back(seen);
          if (!state->acceptedToken.empty() && seen.json["5"].asString() != state->acceptedToken)
            answer = "{\"4\":-2}";
          else
            answer = name == "flag" ? state->flagAnswer : state->detentionAnswer;
        }
        testkit::HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = answer;
        return response;
      });
    }
  }

  void AnswerFlags(std::string body) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->flagAnswer = std::move(body);
  }
  void AnswerDetention(std::string body) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->detentionAnswer = std::move(body);
  }
  // Requests with any other token are refused with result code -2.
  void AcceptOnlyToken(std::string token) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->acceptedToken = std::move(token);
  }

  std::vector<FlagRequest> Requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
  }
  std::vector<FlagRequest> Requests(const std::string& service) const {
    std::vector<FlagRequest> matching;
    for (auto& request : Requests())
      if (request.service == service) matching.push_back(request);
    return matching;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
  }

  std::string FlagUrl() const { return server_.Url("/flag"); }
  std::string DetentionUrl() const { return server_.Url("/detention"); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<FlagRequest> requests;
    std::string flagAnswer = "{\"4\":0,\"2\":1,\"3\":[]}";
    std::string detentionAnswer = "{\"4\":0,\"2\":1,\"3\":[]}";
    std::string acceptedToken;
  };
  testkit::HttpServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace qvtest
