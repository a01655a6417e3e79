// A certificate authority made at test time, and the server certificates it issues.
//
// Every test process gets its own keys; nothing is read from or written to a fixed place.
// The PEM files live in a fresh temporary folder that goes away with the authority.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

enum class KeyKind { EcP256, Rsa2048 };

struct CertRequest {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  KeyKind key = KeyKind::EcP256;
  // Validity relative to now; an expired certificate is notAfter < 0.
  std::chrono::hours notBefore{-24};
  std::chrono::hours notAfter{24 * 30};
};

struct ServerCert {
  std::string certPem;   // leaf certificate
  std::string keyPem;    // its private key (PKCS#8)
  std::filesystem::path certPath;
  std::filesystem::path keyPath;
};

class TestCA {
 public:
  explicit TestCA(KeyKind key = KeyKind::EcP256);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // One authority per process, with its `localhost`/`127.0.0.1` certificate, for tests that
  // only need "the test CA".
  static TestCA& Shared();

  const std::string& CaPem() const;
  const std::filesystem::path& CaPemPath() const;
  // The folder that holds the PEM files; tests may put their own files there.
  const std::filesystem::path& Folder() const;

  // Issues a new certificate signed by this authority and writes it next to the CA file.
  ServerCert Issue(const CertRequest& request = {});
  // The certificate for `localhost` and `127.0.0.1`, issued once.
  const ServerCert& LocalhostCert();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Up to `most` self-signed authorities of the system's own trust store, the PEM files its
// folder (/etc/ssl/certs) holds them in; none where the system has no such store.
std::vector<std::filesystem::path> SystemAuthorityFiles(size_t most);

}  // namespace testkit
