/*
 * Plays the server's side of one XMPP stream and records what the client did, for tests to wait
 * on. Feed parses incoming bytes; each stanza is recorded, offered to the session's rules and then
 * to the server's, and gets the default answer unless a rule suppresses it. Meanwhile other
 * threads may push bytes, close or stall the link, and read the records. The session's mutex
 * guards records and flags, linkMutex keeps the link in place during use, and pushMutex keeps
 * answers out of a stanza that is being sent in slices.
 */
#include "SessionImpl.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace testkit::xmpp {

namespace {

constexpr char kTlsNs[] = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr char kBindNs[] = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr char kSessionNs[] = "urn:ietf:params:xml:ns:xmpp-session";
constexpr char kAuthNs[] = "jabber:iq:auth";

// The search goes on behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. The placeholder must not be empty, since an empty one would
// be found without end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What a client stanza is, for the session's event list; "" for anything else.
std::string EventOf(const Stanza& s) {
  if (s.name == "starttls") return "starttls";
  if (s.name != "iq") return {};
  const std::string xmlns = s.PayloadXmlns();
  if (xmlns == kAuthNs) return "auth";
  if (xmlns == kBindNs) return "bind";
  if (xmlns == kSessionNs) return "session";
  if (xmlns == "eicms:ping") return "ping";
  if (xmlns == "eicms:time") return "time";
  return {};
}

// Zero stands for the system clock; any other value is returned as it is, which makes time answers
// predictable.
std::uint64_t NowMs(std::uint64_t fixed) {
  if (fixed) return fixed;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rules

void RuleList::Add(Rule rule) {
  std::lock_guard lock(mutex_);
  // The count is kept twice: Fire lowers left, while rule.times stays as given, so that a rule
  // with a limit can still be told from one without.
  const int times = rule.times;
  rules_.push_back({std::move(rule), times});
}

// The first live rule that matches, in the order of adding, takes the stanza, and later ones don't
// see it. The matcher runs with the list locked, so it must not use this list. The actions are
// returned as a copy, so they run after the lock is gone and a pause among them doesn't block Add.
std::optional<std::pair<std::vector<Action>, bool>> RuleList::Fire(const Stanza& stanza) {
  std::lock_guard lock(mutex_);
  for (auto& state : rules_) {
    if (!state.Live() || !state.rule.when || !state.rule.when(stanza)) continue;
    if (state.rule.times > 0) --state.left;
    return std::make_pair(state.rule.then, state.rule.keepDefault);
  }
  return std::nullopt;
}

std::vector<std::string> RuleList::Unmet() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& state : rules_) {
    // A rule with times 3 that fired twice still has 1 left and is listed. Rules without a
    // positive count are never listed, even if they did not fire.
    if (state.rule.times > 0 && state.left > 0) {
      out.push_back(state.rule.then.empty() ? std::string("(no action)") : state.rule.then.front().text);
    }
  }
  return out;
}

// The first account with the token wins. An empty token matches nothing, not even an account whose
// token is empty, and the empty result makes DefaultAnswer refuse the login.
std::string ServerState::JidOfToken(const std::string& token) const {
  std::lock_guard lock(accountsMutex);
  for (const auto& account : options.accounts) {
    if (!token.empty() && account.token == token) return account.jid;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Session inside

XmppSession::Impl::Impl(std::uint64_t sessionId, std::shared_ptr<ServerState> serverState)
    : id(sessionId), server(std::move(serverState)) {}

// Bytes enter the transcript even when the session is stalled, but are then not parsed. False
// comes back only for malformed input, and the stanzas completed before the bad spot are still
// handled first. The reader has no lock of its own, so Feed, TlsDone and AttachFramed must not
// overlap.
bool XmppSession::Impl::Feed(std::string_view bytes) {
  {
    std::lock_guard lock(mutex);
    transcript.append(bytes);
    changed.notify_all();
    if (stalled) return true;
  }
  std::vector<StreamEvent> parsed;
  const bool ok = reader.Feed(bytes, parsed);
  for (const auto& event : parsed) {
    {
      // Asked again before each event, because handling the previous one may have changed these
      // flags. The lock ends with this block, since the handlers below take the same mutex.
      std::lock_guard lock(mutex);
      // After a STARTTLS request the client says nothing more in clear.
      if (stalled || tlsRequested || !open) break;
    }
    switch (event.kind) {
      case StreamEvent::Kind::Header:
        if (!framed) OnHeader();
        break;
      case StreamEvent::Kind::Element:
        OnElement(event.element);
        break;
      case StreamEvent::Kind::End:
        Note("end");
        Write("</stream:stream>");
        CloseLink(false);
        break;
    }
  }
  if (!ok) {
    AddError("not well-formed: " + reader.Error());
    CloseLink(false);
    return false;
  }
  return true;
}

// The serving thread calls this with the handshake's result, once Feed has returned with
// tlsRequested set. Until the flag is cleared here, Feed handles no further events.
void XmppSession::Impl::TlsDone(bool ok) {
  {
    std::lock_guard lock(mutex);
    tlsRequested = false;
    tls = ok;
  }
  if (!ok) {
    AddError("TLS handshake failed");
    CloseLink(false);
    return;
  }
  // The client opens a new stream over TLS. A fresh parser accepts an XML declaration there, which
  // would be malformed in the middle of the old document, and unfinished bytes from before the
  // handshake are dropped.
  reader.Restart();
  Note("tls");
}

// Sends the server's own answers. If a test has pushed half a stanza, the answer is queued and
// true means only that it was accepted. Example: after a push that ends inside a message, a ping
// answer waits, and it goes out right behind the push that completes the message.
bool XmppSession::Impl::Write(std::string_view bytes) {
  std::lock_guard order(pushMutex);
  std::shared_lock lock(linkMutex);
  if (!link) return false;
  if (pushInsideStanza) {
    heldWrites.emplace_back(bytes);
    return true;
  }
  return link->Write(bytes);
}

// Sends a test's bytes at once; boundary says whether they end between two stanzas. If they do,
// the answers queued by Write follow in their order, under the same pushMutex, so nothing from
// Write or another Push gets in between.
bool XmppSession::Impl::Push(std::string_view bytes, bool boundary) {
  std::lock_guard order(pushMutex);
  std::shared_lock lock(linkMutex);
  if (!link) return false;
  const bool written = link->Write(bytes);
  pushInsideStanza = !boundary;
  if (boundary) {
    for (const std::string& held : heldWrites) link->Write(held);
    heldWrites.clear();
  }
  return written;
}

// Takes linkMutex but not pushMutex, so a close or reset need not wait for a Write or Push that
// holds the latter. The session counts as open until Detach.
void XmppSession::Impl::CloseLink(bool reset) {
  std::shared_lock lock(linkMutex);
  if (!link) return;
  if (reset) {
    link->Reset();
  } else {
    link->Close();
  }
}

void XmppSession::Impl::Note(std::string event) {
  std::lock_guard lock(mutex);
  events.push_back(std::move(event));
  changed.notify_all();
}

void XmppSession::Impl::AddError(std::string text) {
  std::lock_guard lock(mutex);
  errors.push_back(std::move(text));
}

// A secured stream gets the authentication, bind and session features whatever the offer is, and
// so does a clear one when no STARTTLS is to be offered.
std::string XmppSession::Impl::Features() const {
  bool secured;
  {
    std::lock_guard lock(mutex);
    secured = tls;
  }
  const StartTlsOffer offer = server->options.startTls;
  if (!secured && offer == StartTlsOffer::Offer) {
    return std::string("<stream:features><starttls xmlns='") + kTlsNs +
           "'><required/></starttls><auth xmlns='http://jabber.org/features/iq-auth'/></stream:features>";
  }
  if (!secured && offer == StartTlsOffer::WrongNamespace) {
    return "<stream:features><starttls xmlns='urn:example:not-tls'/>"
           "<auth xmlns='http://jabber.org/features/iq-auth'/></stream:features>";
  }
  return std::string("<stream:features><auth xmlns='http://jabber.org/features/iq-auth'/><bind xmlns='") + kBindNs +
         "'/><session xmlns='" + kSessionNs + "'/></stream:features>";
}

void XmppSession::Impl::OnHeader() {
  std::string streamText;
  {
    std::lock_guard lock(mutex);
    // The number of events so far makes the id differ after a restart, because each header adds
    // one. Session 3 starts with s3-0; after the events stream, starttls and tls, its next header
    // gets s3-3. The id is stored before the event is noted, so whoever waits for the event finds
    // it.
    streamId = "s" + std::to_string(id) + "-" + std::to_string(events.size());
    streamText = streamId;
  }
  Note("stream");
  Write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "from='es' id='" +
        streamText + "' version='1.0'>" + Features());
}

void XmppSession::Impl::OnElement(const Stanza& stanza) {
  {
    // One step, so that whoever sees the stanza also sees its event.
    std::lock_guard lock(mutex);
    received.push_back(stanza);
    if (std::string event = EventOf(stanza); !event.empty()) events.push_back(std::move(event));
    changed.notify_all();
  }
  // The session's own rules come first; a server rule is tried only if none of them fired, and its
  // count is shared by all sessions.
  auto fired = rules.Fire(stanza);
  if (!fired) fired = server->rules.Fire(stanza);
  if (fired) {
    RunActions(fired->first, stanza);
    if (!fired->second) return;
  }
  DefaultAnswer(stanza);
}

// The JID is read once, before the first action: the bound one, or the account's bare one before
// binding. Actions run on the thread that feeds the session, so a pause also delays the handling
// of whatever the client sends next.
void XmppSession::Impl::RunActions(const std::vector<Action>& actions, const Stanza& trigger) {
  std::string jid;
  {
    std::lock_guard lock(mutex);
    jid = boundJid.empty() ? accountJid : boundJid;
  }
  for (const auto& action : actions) {
    switch (action.kind) {
      case Action::Kind::Send:
        Write(ReplaceAll(ReplaceAll(action.text, "{id}", texts::Escape(trigger.Attr("id"))), "{jid}",
                         texts::Escape(jid)));
        break;
      case Action::Kind::EndStream:
        Write("</stream:stream>");
        break;
      case Action::Kind::Close:
        CloseLink(false);
        break;
      case Action::Kind::Reset:
        CloseLink(true);
        break;
      case Action::Kind::Stall: {
        // Only the flag is set: the actions after this one still run, and the thread that feeds
        // the session acts on the flag afterwards.
        std::lock_guard lock(mutex);
        stalled = true;
        break;
      }
      case Action::Kind::Pause:
        std::this_thread::sleep_for(action.pause);
        break;
    }
  }
}

void XmppSession::Impl::DefaultAnswer(const Stanza& stanza) {
  if (stanza.name == "starttls") {
    bool already;
    {
      std::lock_guard lock(mutex);
      already = tls;
      // The proceed answer below still goes out in clear; the handshake starts only after Feed has
      // returned to its caller, which asks TlsRequested.
      if (!already) tlsRequested = true;
    }
    if (already) {
      AddError("STARTTLS on a secured stream");
      Write(std::string("<failure xmlns='") + kTlsNs + "'/>");
      return;
    }
    Write(std::string("<proceed xmlns='") + kTlsNs + "'/>");
    return;
  }
  if (stanza.name != "iq") return;
  const std::string id = texts::Escape(stanza.Attr("id"));
  const std::string xmlns = stanza.PayloadXmlns();
  const XmppServerOptions& options = server->options;
  if (xmlns == kAuthNs) {
    bool secured;
    {
      std::lock_guard lock(mutex);
      secured = tls;
    }
    // Login in clear is an error only where STARTTLS was properly offered; with the other offers
    // the client has no usable way to secure the stream. This check comes before authError, so
    // that the mistake is recorded in any case.
    if (!secured && options.startTls == StartTlsOffer::Offer) {
      AddError("authentication in clear");
      Write(texts::IqError(stanza.Attr("id"), "not-authorized"));
      return;
    }
    if (!options.authError.empty()) {
      Write(texts::IqError(stanza.Attr("id"), options.authError));
      return;
    }
    // Without an authn-token child an empty token is looked up, which never matches, so the answer
    // is not-authorized.
    const Stanza* token = stanza.children.front().Child("authn-token");
    const std::string jid = server->JidOfToken(token ? token->text : std::string());
    if (jid.empty()) {
      Write(texts::IqError(stanza.Attr("id"), "not-authorized"));
      return;
    }
    {
      std::lock_guard lock(mutex);
      accountJid = jid;
    }
    Write("<iq type='result' id='" + id + "' to='" + texts::Escape(jid) + "'/>");
    return;
  }
  if (xmlns == kBindNs) {
    std::string full;
    {
      std::lock_guard lock(mutex);
      if (!accountJid.empty()) {
        const Stanza* resource = stanza.children.front().Child("resource");
        // For the account demo@corp, a requested resource phone gives demo@corp/phone, and a
        // missing or empty one gives demo@corp/pc. Before a successful login accountJid is empty,
        // full stays empty, and the request is refused.
        boundJid = accountJid + "/" + (resource && !resource->text.empty() ? resource->text : std::string("pc"));
        full = boundJid;
      }
    }
    if (full.empty()) {
      Write(texts::IqError(stanza.Attr("id"), "not-authorized"));
      return;
    }
    Write("<iq type='result' id='" + id + "'><bind xmlns='" + kBindNs + "'><jid>" + texts::Escape(full) +
          "</jid></bind></iq>");
    return;
  }
  if (xmlns == kSessionNs) {
    Write("<iq type='result' id='" + id + "'><session xmlns='" + kSessionNs + "'/></iq>");
    return;
  }
  // With answerPing off the request falls through to the end and gets no answer at all, like any
  // other unknown iq.
  if (xmlns == "eicms:ping" && options.answerPing) {
    Write("<iq type='result' id='" + id + "' from='es'><query xmlns='eicms:ping'/></iq>");
    return;
  }
  if (xmlns == "eicms:time" && options.answerTime) {
    const std::string now = std::to_string(NowMs(options.serverTimeMs));
    Write("<iq type='result' id='" + id + "' from='es'><query xmlns='eicms:time'><request_time>" + now +
          "</request_time><response_time>" + now + "</response_time></query></iq>");
  }
}

// ---------------------------------------------------------------------------------------
// XmppSession

XmppSession::XmppSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmppSession::~XmppSession() = default;

std::uint64_t XmppSession::Id() const { return impl_->id; }
// Counts as ending at a stanza boundary, so it also releases answers held back by an earlier
// slice.
bool XmppSession::Send(std::string_view text) { return impl_->Push(text, true); }
bool XmppSession::SendSlice(std::string_view bytes, bool boundary) { return impl_->Push(bytes, boundary); }

// Goes to the link directly, without pushMutex: a frame doesn't wait for a sliced stanza to end
// and doesn't release held answers.
bool XmppSession::SendFrame(std::uint8_t opcode, std::string_view payload) {
  std::shared_lock lock(impl_->linkMutex);
  return impl_->link && impl_->link->WriteFrame(opcode, payload);
}
bool XmppSession::SendFrames(const std::vector<std::string>& payloads) {
  std::shared_lock lock(impl_->linkMutex);
  return impl_->link && impl_->link->WriteFrames(payloads);
}
// Sends only the closing tag; the link stays open until a close, a reset or the client ends it.
void XmppSession::EndStream() { impl_->Push("</stream:stream>", true); }
void XmppSession::Close() { impl_->CloseLink(false); }
void XmppSession::Reset() { impl_->CloseLink(true); }

void XmppSession::Stall() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled = true;
  }
  // At the socket too, so that what arrives from now on is neither read nor acknowledged
  // once the buffer is full: a framing that reads whole frames would otherwise take one more.
  std::shared_lock lock(impl_->linkMutex);
  if (impl_->link) impl_->link->StallReads();
}

bool XmppSession::DropIncoming(bool drop) {
  std::shared_lock lock(impl_->linkMutex);
  return impl_->link && impl_->link->DropIncoming(drop);
}

void XmppSession::Expect(Rule rule) { impl_->rules.Add(std::move(rule)); }

bool XmppSession::IsTls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tls;
}

bool XmppSession::IsOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::string XmppSession::Jid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boundJid;
}

std::string XmppSession::StreamId() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streamId;
}

std::vector<Stanza> XmppSession::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Each wake-up scans the whole list from the start, so stanzas received before the call count too.
// Skip 0 gives the first match and skip 1 the second. The matcher runs with the session's mutex
// held and must not call back into the session.
std::optional<Stanza> XmppSession::WaitFor(const Matcher& matcher, Millis wait, std::size_t skip) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<Stanza> found;
  impl_->changed.wait_for(lock, wait, [&] {
    std::size_t seen = 0;
    for (const auto& stanza : impl_->received) {
      if (matcher(stanza) && seen++ == skip) {
        found = stanza;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> XmppSession::Events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

// Counts from the session's beginning, so an event that has already happened satisfies the wait at
// once. Waiting for stream with count 2 ends when the client has opened its second stream, for
// example after TLS.
bool XmppSession::WaitEvent(std::string_view event, Millis wait, std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] {
    return static_cast<std::size_t>(std::count(impl_->events.begin(), impl_->events.end(), event)) >= count;
  });
}

// Waits for Detach, not for the call to Close: once this returns true, the link is gone and sends
// return false.
bool XmppSession::WaitClosed(Millis wait) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] { return !impl_->open; });
}

std::string XmppSession::Transcript() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transcript;
}

std::vector<std::string> XmppSession::Errors() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->errors;
}

// The exclusive lock waits until current users of the old link are done. The session doesn't own
// the link, so the caller must detach before destroying it.
void XmppSession::Attach(StanzaLink* link) {
  std::unique_lock lock(impl_->linkMutex);
  impl_->link = link;
}

// For links that carry stanzas without a stream header around them. The header fed here puts the
// reader inside a stream, so that each element that follows is reported as a top-level stanza; its
// event is thrown away, so no header answer is sent.
void XmppSession::AttachFramed(StanzaLink* link) {
  Attach(link);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->framed = true;
    impl_->tls = link && link->IsTls();
  }
  std::vector<StreamEvent> ignored;
  impl_->reader.Feed("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>", ignored);
}

bool XmppSession::Feed(std::string_view bytes) { return impl_->Feed(bytes); }

bool XmppSession::TlsRequested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tlsRequested;
}

void XmppSession::TlsDone(bool ok) { impl_->TlsDone(ok); }

// The locks are taken in the same order as in Write and Push, as another order could deadlock. The
// link is cleared before the session is marked closed, and held answers are discarded with it.
void XmppSession::Detach() {
  {
    std::lock_guard order(impl_->pushMutex);
    std::unique_lock lock(impl_->linkMutex);
    impl_->link = nullptr;
    impl_->heldWrites.clear();
  }
  std::lock_guard lock(impl_->mutex);
  impl_->open = false;
  impl_->events.push_back("closed");
  impl_->changed.notify_all();
}

}  // namespace testkit::xmpp
