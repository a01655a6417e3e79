// Scripts of a protocol server gone bad, for the tests that prove the engine bounds its
// waits and its memory against it: a STARTTLS that is granted and then never carried out,
// and an element that never ends.
//
//   server.Expect(testkit::xmpp::StallAfterProceed());
//   testkit::xmpp::SendEndlessElement(*session, 64u << 20);  // until the client hangs up
#pragma once

#include "testkit/xmpp/XmppServer.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace testkit::xmpp {

// Answers STARTTLS with <proceed/>, then reads nothing and answers nothing: the client's
// TLS handshake gets no reply.
Rule StallAfterProceed();

// Pushes a message whose body never ends: its start tags, then text in pieces of `piece`
// bytes until the client's connection is gone or `limit` bytes went out; `each` (when
// given) hears the total after every piece. The bytes sent.
std::uint64_t SendEndlessElement(XmppSession& session, std::uint64_t limit, std::size_t piece = 65536,
                                 const std::function<void(std::uint64_t)>& each = {});

}  // namespace testkit::xmpp
