// What eimtest.ini's [TLS] allow_insecure turns off, client by client: each TLS client of the
// engine meets a test server whose certificate is trusted, one whose authority is not, and one
// issued for another host, with the setting off and on. The setting is read from the file, as
// the application reads it, so the key's name is under test too.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/http/CurlRequest.h"
#include "core/http/HttpClient.h"
#include "core/http/WininetHTTPClient.h"
#include "core/tcp/TcpClient.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/RefenceWrap.h"
#include "testkit/HttpServer.h"
#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"

namespace {

using testkit::ServerCert;
using testkit::TestCA;
using namespace wirelane;

// The application folder (QV_APP_DIR) holds only the eimtest.ini a case writes; the folder
// and the variable go with the test, and every cached reading of the settings with them.
class AppFolder {
 public:
  AppFolder() : path_(std::filesystem::path(testing::TempDir()) / ("tls-policy-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
    if (const char* before = getenv("QV_APP_DIR")) before_ = before;
    setenv("QV_APP_DIR", path_.c_str(), 1);
  }
  ~AppFolder() {
    if (before_) {
      setenv("QV_APP_DIR", before_->c_str(), 1);
    } else {
      unsetenv("QV_APP_DIR");
    }
    NWO_ReloadTlsSettings();
    std::filesystem::remove_all(path_);
  }
  void WriteTls(bool allowInsecure) {
    std::ofstream(path_ / "eimtest.ini") << "[TLS]\nca_file=" << TestCA::Shared().CaPemPath().string()
                                         << "\nallow_insecure=" << (allowInsecure ? 1 : 0) << "\n";
    NWO_ReloadTlsSettings();
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> before_;
};

// One client's try against an HTTPS server: true when it got the server's answer.
bool ByCurl(const testkit::HttpServer& server) {
  CCURLPost post;
  if (!post.Open(false, nullptr, nullptr)) return false;
  post.SetURL(server.Url("/").c_str(), nullptr);
  post.stopping = true;  // no second try by address
  return post.PostBufferEx("x", 1, 10) == 200;
}

bool ByHttpClient(const testkit::HttpServer& server) {
  CHttpClient client;
  if (!client.Open("127.0.0.1", server.Port(), false, nullptr, nullptr, nullptr, 2, "agent")) return false;
  if (!client.OpenRequest("/", HTTP_METHOD_GET)) return false;
  try {
    return client.RequestGet() && client.QueryResult() == 200;
  } catch (const CHttpClientException&) {
    return false;
  }
}

bool ByFormClient(const testkit::HttpServer& server) {
  CWininetHTTPClient client;
  if (!client.Open("127.0.0.1", server.Port(), nullptr, nullptr, 2, "agent")) return false;
  try {
    return client.RequestGet("/", nullptr, nullptr) && client.QueryStatusCode() == 200;
  } catch (const CHttpClientException&) {
    return false;
  }
}

// The socket's TLS: the handshake, then one line each way through it.
bool BySocket(const ServerCert& cert) {
  testkit::TcpServerOptions options;
  options.tls = true;
  options.cert = cert;
  testkit::TcpServer server(
      [](testkit::Connection& peer) {
        if (peer.ReadSome()) peer.Write("back");
      },
      options);
  auto client = CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("TlsPolicyTest"));
  if (client->Connect(u"127.0.0.1", server.Port(), nullptr) != 1) return false;
  if (client->StartTLS() != 0) return false;
  if (client->Send("there", 5) != TCP_SEND_DONE) return false;
  char buffer[8] = {};
  return client->RecvTimeout(buffer, 4, 10) == 4 && std::string(buffer) == "back";
}

TEST(TlsPolicy, AllowInsecureLetsEachClientPastAnUntrustedAuthorityAndAnotherHostsName) {
  AppFolder folder;
  TestCA stranger;
  testkit::CertRequest elsewhere;
  elsewhere.commonName = "elsewhere.test";
  elsewhere.dnsNames = {"elsewhere.test"};
  elsewhere.ipAddresses = {};
  struct Certificate {
    const char* name;
    ServerCert cert;
    bool faulty;
  };
  const Certificate certificates[] = {
      {"trusted, for 127.0.0.1", TestCA::Shared().LocalhostCert(), false},
      {"an authority not trusted", stranger.LocalhostCert(), true},
      {"trusted, for another host", TestCA::Shared().Issue(elsewhere), true},
  };
  struct Client {
    const char* name;
    std::function<bool(const testkit::HttpServer&)> http;  // empty: the socket's TLS
  };
  const Client clients[] = {
      {"the socket's TLS (CTcpClient)", nullptr},
      {"libcurl (CCURLPost)", ByCurl},
      {"WinInet (CHttpClient)", ByHttpClient},
      {"WinInet form client (CWininetHTTPClient)", ByFormClient},
  };
  for (const Client& client : clients) {
    for (const Certificate& certificate : certificates) {
      for (bool allowInsecure : {false, true}) {
        SCOPED_TRACE(std::string(client.name) + ", " + certificate.name +
                     (allowInsecure ? ", allow_insecure=1" : ", allow_insecure=0"));
        folder.WriteTls(allowInsecure);
        const bool accepted = !certificate.faulty || allowInsecure;
        if (!client.http) {
          EXPECT_EQ(accepted, BySocket(certificate.cert));
          continue;
        }
        testkit::HttpServerOptions options;
        options.tls = true;
        options.cert = certificate.cert;
        testkit::HttpServer server(options);
        server.Route("*", "/", [](const testkit::HttpRequest&) { return testkit::HttpResponse{.body = "in"}; });
        EXPECT_EQ(accepted, client.http(server));
        // A refused server never sees the request.
        EXPECT_EQ(accepted ? 1u : 0u, server.Requests().size());
      }
    }
  }
}

}  // namespace
