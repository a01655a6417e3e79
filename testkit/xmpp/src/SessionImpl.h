// The inside of the protocol server: what the sessions share with their server (options,
// accounts, rules) and the state of one session.
#pragma once

#include "StanzaReader.h"
#include "testkit/xmpp/XmppServer.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace testkit::xmpp {

struct RuleState {
  Rule rule;
  int left = 0;  // uses left; unlimited when rule.times is 0
  bool Live() const { return rule.times == 0 || left > 0; }
};

// Rules tried in order; the first live one that matches fires.
class RuleList {
 public:
  void Add(Rule rule);
  // The actions of the rule that fired and whether the default answer follows; nullopt
  // when none fired.
  std::optional<std::pair<std::vector<Action>, bool>> Fire(const Stanza& stanza);
  std::vector<std::string> Unmet() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RuleState> rules_;
};

struct ServerState {
  XmppServerOptions options;
  RuleList rules;
  mutable std::mutex accountsMutex;

  // The bare JID of a token, or "".
  std::string JidOfToken(const std::string& token) const;
};

struct XmppSession::Impl {
  Impl(std::uint64_t sessionId, std::shared_ptr<ServerState> serverState);

  // Bytes the reader thread received.
  bool Feed(std::string_view bytes);
  void TlsDone(bool ok);
  // The server's own writes (its answers, a rule's sends, the stream's header and end): while
  // what a test pushes stands inside a stanza (Push), they wait and follow the push that
  // ends it, so that none lands inside a stanza of the test's.
  bool Write(std::string_view bytes);
  // What a test pushes; `boundary` says whether the bytes pushed so far end between stanzas.
  bool Push(std::string_view bytes, bool boundary);
  void CloseLink(bool reset);
  void Note(std::string event);
  void AddError(std::string text);

  // Protocol steps (reader thread).
  void OnHeader();
  void OnElement(const Stanza& stanza);
  void RunActions(const std::vector<Action>& actions, const Stanza& trigger);
  void DefaultAnswer(const Stanza& stanza);
  std::string Features() const;

  const std::uint64_t id;
  const std::shared_ptr<ServerState> server;
  RuleList rules;
  StanzaReader reader;

  // The link is used by the reader thread and by tests; Detach waits for every user.
  mutable std::shared_mutex linkMutex;
  StanzaLink* link = nullptr;

  // Orders the pushes and the server's own writes on the link (taken before linkMutex).
  std::mutex pushMutex;
  bool pushInsideStanza = false;
  std::vector<std::string> heldWrites;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Stanza> received;
  std::vector<std::string> events;
  std::vector<std::string> errors;
  std::string transcript;
  std::string streamId;
  std::string boundJid;     // full JID after the bind
  std::string accountJid;   // bare JID after the authentication
  bool tls = false;
  bool tlsRequested = false;
  bool stalled = false;
  bool open = true;
  bool framed = false;  // no stream header on this link
};

}  // namespace testkit::xmpp
