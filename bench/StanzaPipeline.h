// The stanza pipeline as the benchmarks feed it: the stream parser, the stanza entry, the IQ
// dispatcher and the readers into records and the engine's callback procedure, with the
// requests this client would have pending for the answers. Shared by the stanza stream
// (XmlStreamBench.cpp) and the burst over TLS (BurstBench.cpp), whose baseline it is.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/NetworkProc.h"
#include "stanza/RequestClasses.h"
#include "core/dispatch/RequestList.h"
#include "core/xml/XMLParse.h"

namespace wirelane::bench {

constexpr size_t kChunk = 64 * 1024;

// Answers carry ids from the high end, clear of the ones the library takes itself; the id's
// remainder by eight tells which request was pending for it.
constexpr int32_t kFirstAnswerId = 1000000000;
enum Pending : int32_t { kFriendList, kContactTree, kOrgVersion, kOrgTree, kPendingKinds = 8 };

inline std::string AnswerId(int round, Pending pending) {
  return "WIN_" + std::to_string(kFirstAnswerId + round * kPendingKinds + pending);
}

inline std::string StreamHeader() {
  return "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
         "from='corp.cn' id='s1' version='1.0'>";
}

// A one-to-one message with a body and five extensions (delay, thumbnail, image format,
// typing notice), the `n`-th of a series; `series` keeps the ids of several series apart.
inline std::string ChatMessage(int n, const std::string& series, const std::string& to) {
  const std::string id = series + std::to_string(n);
  return "<message type='chat' from='bob" + std::to_string(n) + "@corp.cn/pc' to='" + to + "' id='srv-" + id +
         "' last_id='srv-" + series + std::to_string(n - 1) + "' client_id='c" + id +
         "'><body face='3' font='FN=Arial;SZ=10'>Tom &amp; Jerry&apos;s plan for message " + id +
         ": \xe4\xbd\xa0\xe5\xa5\xbd, see you at &lt;10:30&gt; in the usual room.</body>"
         "<x xmlns='jabber:x:delay' stamp='2024-03-01T12:00:00Z'/>"
         "<x xmlns='eicms:thumb_msg'><imgid>img-" + id + "</imgid><type>png</type></x>"
         "<x xmlns='eicms:img_format'><imgids format='ORIG'>img-" + id + "</imgids></x>"
         "<x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>";
}

// Where the records end: the engine's callback procedure, here counting by kind.
class CountingProc : public CNetworkProc {
 public:
  void NWO_CallbackProc(int32_t kind, int32_t, void*, void* result, void*, NWOS_CallbackFucInfo*) override {
    ++kinds[kind];
    benchmark::DoNotOptimize(result);
  }
  std::map<int32_t, size_t> kinds;
};

// The request this client sent for an answer, as it stood pending.
inline CRequest* PendingRequest(int32_t id, CNetworkProc* proc) {
  switch (static_cast<Pending>((id - kFirstAnswerId) % kPendingKinds)) {
    case kFriendList: return new CFriendListPollIQ(proc);
    case kContactTree: return new CIqGetAllUdf(proc);
    case kOrgVersion: return new CIqGetOrgMainVer(proc);
    case kOrgTree: return new CIqGetAllOrgInfo(proc);
    default: return nullptr;
  }
}

// What a transport does with each stanza; an IQ answer finds the request this client sent.
inline void OnStanza(XmlNode* node, void* user) {
  auto* proc = static_cast<CountingProc*>(user);
  if (std::strcmp(node->name, "iq") == 0) {
    const int32_t id = NWO_RequestIdOf(xml_GetAttr(node, "id"));
    if (CRequest* request = id >= kFirstAnswerId ? PendingRequest(id, proc) : nullptr) {
      request->id = id;
      CRequestList::Add(request);
    }
  }
  ENR_DispatchStanza(node, proc);
}

// Feeds the stream in chunks; false when a chunk is refused.
template <class Feed> bool FeedChunks(const std::string& text, Feed feed) {
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, text.size() - at));
    if (!feed(text.data() + at, n)) return false;
  }
  return true;
}

// Kept out of line, so that a profile shows the whole cost under it.
[[gnu::noinline]] inline bool ParseWithUs(benchmark::State& state, const std::string& text, XmlCallback callback,
                                          void* user) {
  CXMLParse parser;
  if (!parser.Create()) {
    state.SkipWithError("no parser");
    return false;
  }
  parser.SetCallback(1, 1, callback, user);  // end of each stanza: read, then freed
  const bool ok = FeedChunks(text, [&](const char* data, int n) { return parser.Parse(data, n, false); });
  if (!ok) state.SkipWithError(parser.GetErrorString());
  return ok;
}

// A logged-in engine has its statistics store open and its statements known: a short pass
// first, outside the figures (and outside ParseWithUs, which a profile reads).
inline void WarmUp(const std::string& text, CountingProc& proc) {
  CXMLParse parser;
  if (!parser.Create()) return;
  parser.SetCallback(1, 1, OnStanza, &proc);
  parser.Parse(text.data(), static_cast<int>(std::min(text.size(), 16 * kChunk)), false);
}

}  // namespace wirelane::bench
