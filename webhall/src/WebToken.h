// The web token of the process and the web login that fetches it. When the login service
// answers that the OAuth access token is no longer good, a new OAuth token is granted first
// (at most one grant per 300 seconds) and the login repeated once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/HttpRequest.h"

namespace webhall {

class CWebToken {
 public:
  enum GrantState : int { kIdle = 0, kRunning = 1, kSucceeded = 2, kFailed = 3 };

  static CWebToken* GetInstance();
  std::u16string GetToken();
  void SetToken(const std::u16string& token);
  // Forgets the token and any pending grant.
  void Clear();
  void GrantOauthToken();
  int GrantState() const { return m_grantState; }

  // How a grant is started: (refresh token, completion(error code)) -> a handle that can be
  // asked whether it still runs and released, or null when no grant could be started.
  struct Grant {
    virtual ~Grant() = default;
    virtual bool CanRun() = 0;
  };
  using GrantStarter = Grant* (*)(const std::u16string& refreshToken, void (*completion)(int errorCode));
  // Replaces the grant starter (tests); null gives the default back, which asks KeldaService.
  static void SetGrantStarter(GrantStarter starter);

 private:
  static void OnGrantFinished(int errorCode);

  // The token, the pending grant and the time of the last grant are guarded by m_lock; a
  // grant is held by reference, since its completion (on KeldaService's thread) and a log-off
  // let it go while a login asks it whether it still runs.
  std::u16string m_token;
  std::shared_ptr<Grant> m_pending;
  std::atomic<int> m_grantState{kIdle};
  int64_t m_lastGrant = 0;
  COSMutex m_lock;
};

class CEMHttpRequestLogin : public CEMHttpRequest {
 public:
  explicit CEMHttpRequestLogin(CKTWebservo* service);
  // Builds the URL and the body from the session.
  void FillRequest();
  void Run() override;
};

// Keeps the token of a web login's output; false when the login brought none (the queue
// then fails the requests that wait for it).
bool KeepWebLoginToken(const HTTPS_Output* output);

}  // namespace webhall

