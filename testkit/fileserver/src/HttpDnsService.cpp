/*
 * Serves scripted DNS answers as JSON over HTTPS on loopback. The route's handler and the two
 * setters share the answers under mutex_, so a test may change them while clients ask. A raw
 * answer, once set, wins over the answers kept for each host.
 */
#include <json/value.h>
#include <json/writer.h>

#include "testkit/FileServer.h"
#include "testkit/TestCA.h"

namespace testkit {

std::string HttpDnsAnswer(const std::string& host, const std::vector<std::string>& ips, int ttl) {
  Json::Value answer;
  answer["retCode"] = 0;
  Json::Value entry;
  // Made an array up front, so that an empty address list is still written as [] and not left out.
  entry["ips"] = Json::Value(Json::arrayValue);
  for (const std::string& ip : ips) entry["ips"].append(ip);
  entry["ttl"] = ttl;
  answer["data"][host] = entry;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, answer);
}

namespace {
// The client reaches the service by its address and names it in the Host header; TLS then
// checks that name, so the certificate names the service host the tests give the client.
HttpServerOptions Secure() {
  HttpServerOptions options;
  options.tls = true;
  CertRequest request;
  request.commonName = kHttpDnsServiceHost;
  request.dnsNames = {kHttpDnsServiceHost, "localhost"};
  options.cert = TestCA::Shared().Issue(request);
  return options;
}
}  // namespace

HttpDnsService::HttpDnsService() : http_(Secure()) {
  http_.Route("GET", "/v2/httpdns", [this](const HttpRequest& request) {
    HttpResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    std::lock_guard<std::mutex> hold(mutex_);
    if (raw_) {
      response.body = *raw_;
      return response;
    }
    const std::string host = request.Query("domain");
    // A request without "domain" looks up the empty host; a host with no answer set gets retCode 1
    // and no data.
    const auto found = answers_.find(host);
    response.body = found == answers_.end() ? std::string("{\"retCode\":1}")
                                            : HttpDnsAnswer(host, found->second.first, found->second.second);
    return response;
  });
}

void HttpDnsService::SetAnswer(const std::string& host, const std::vector<std::string>& ips, int ttl) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_[host] = {ips, ttl};
}

void HttpDnsService::SetRawAnswer(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  raw_ = text;
}

std::string HttpDnsService::Address() const { return "127.0.0.1:" + std::to_string(http_.Port()); }

// Counts every request the server recorded, on whatever path, including ones no route matched.
std::size_t HttpDnsService::QueryCount() const { return http_.Requests().size(); }

}  // namespace testkit
