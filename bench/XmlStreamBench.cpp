// The received stanza stream, fed in 64 KiB chunks, against expat parsing the same bytes with
// empty handlers:
//   xml_parser       the XML stream parser alone (each stanza built, seen, freed);
//   stanza_pipeline  the parser, the stanza entry, the IQ dispatcher and the readers into
//                    records and callbacks, as a transport hands each stanza on.
// The stream holds the shapes the reader tests use: one-to-one messages with a body and
// extensions (delay, thumbnail, image format, typing notice, uploaded file), room messages,
// presences, and friend-list answers of 40 entries to a pending request. Its size comes from
// QV_BENCH_XML_MB (20 by default).
//
// Goals: the parser at least 80% of expat's throughput, the pipeline at least 50%.
// Release, 8-core EPYC (docs/PERFORMANCE.md has the machine and what was changed); time
// ratios are medians, instructions are callgrind's for one pass over 2 MiB:
//   before: parser 0.53 (319.3 M instructions against expat's 194.7 M, 0.61),
//           pipeline 0.17 (689.5 M, 0.28);
//   after the parser's pool, the single decoding pass, the statistics' kept statements and
//   single store look-up, and the tracked heap's leaner bookkeeping:
//           parser 0.78-0.87 (225.0 M against 194.5 M, 0.86),
//           pipeline 0.38-0.41 (361.2 M, 0.54);
//   after Metrix keeps the store it found (each finished request searched the loaded
//   modules, reading the program path twice) and the store's counter runs one statement:
//           pipeline 0.39-0.50 on a loaded machine (0.33-0.39 before, side by side); the
//           store's commit (its locks and WAL write) remains, about 7% of the time;
//   after each record text is decoded in one pass into one block of its size (it went
//   through two blocks and a string, a text with references through four conversions) and
//   the counter update runs without a transaction of its own:
//           pipeline 355.2 M to 320.5 M instructions (0.55 to 0.61); side by side 0.41-0.46
//           before and 0.44-0.51 after (load average 4-6), 0.44-0.47 on its own. The rest of
//           the gap to the instruction ratio is the caches: per 2 MiB the pipeline misses
//           the instruction cache 1.68 M times against expat's 455 (callgrind's model);
//   after the tracked heap keeps each thread's freed blocks for its next ones of the size:
//           pipeline 308.3 M instructions (0.63); side by side 0.43-0.46 before and
//           0.43-0.62 after (median 0.51 of seven runs, load average 2-4), 0.46-0.51 on
//           its own.
//   after the readers' name look-ups compare the first byte before strcmp and the stand-in's
//   GetProcAddress keeps the symbols it found (Metrix asks for the store's functions at every
//   finished request):
//           pipeline 308.5 M to 300.0 M instructions (0.63 to 0.65); side by side 0.46-0.56
//           before and 0.45-0.63 after (five runs each, load average 2-5).
//   after the parser keeps its open elements instead of walking down from the root at every
//   event and compares names without a call, the tracked heap keeps the size of a block that
//   went round its cache, ASCII converts eight bytes at a time, inline record members are
//   converted in place and a message body once, into its record text:
//           pipeline 301.7 M to 289.5 M instructions (0.65 to 0.67), parser 223.2 M to
//           220.3 M (0.87 to 0.89); side by side 0.42-0.53 before and 0.44-0.55 after (six
//           runs each, medians 0.48 and 0.54, load average 2-7).
//   after the tracked heap's cache keeps up to 128 blocks of a size instead of 32 (a friend
//   list's 40 entries free 80 texts of one size; the rest went to malloc and back):
//           pipeline 288.4 M to 285.4 M instructions (0.68); side by side 0.48-0.59
//           before and 0.49-0.60 after (twelve runs each, medians 0.54 and 0.53, load
//           average 1-3): within the machine's spread.
//   both steps together, in trees side by side: pipeline 300.4 M to 286.2 M instructions
//   (0.65 to 0.68 of expat's 194.2 M; a count moves by about 1 M from run to run with the
//   store's checkpoints), parser 222.4 M to 220.7 M; wall time 0.40-0.57 before and
//   0.49-0.58 after (two sets of eight runs each, medians 0.50 and 0.51 before, 0.54 and
//   0.54 after, load average 1-2).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/MessageKinds.h"
#include "core/net/NetworkProc.h"
#include "core/net/RequestClasses.h"
#include "core/net/RequestList.h"
#include "core/xml/XMLParse.h"

namespace {

using namespace wirelane;

constexpr size_t kChunk = 64 * 1024;
constexpr int kFriendsPerList = 40;

struct StreamShape {
  std::string text;
  size_t messages = 0;       // one-to-one and room messages: one record each
  size_t presences = 0;      // one status record each
  size_t friendLists = 0;    // one completed request each
};

StreamShape Stanzas(size_t bytes) {
  StreamShape s;
  s.text = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
           "from='corp.cn' id='s1' version='1.0'>";
  s.text.reserve(bytes + 16384);
  for (int n = 0; s.text.size() < bytes; ++n) {
    const std::string id = std::to_string(n);
    s.text += "<message type='chat' from='bob" + id + "@corp.cn/pc' to='ann@corp.cn/mobile' id='srv-" + id +
              "' last_id='srv-" + std::to_string(n - 1) + "' client_id='c" + id +
              "'><body face='3' font='FN=Arial;SZ=10'>Tom &amp; Jerry&apos;s plan for message " + id +
              ": \xe4\xbd\xa0\xe5\xa5\xbd, see you at &lt;10:30&gt; in the usual room.</body>"
              "<x xmlns='jabber:x:delay' stamp='2024-03-01T12:00:00Z'/>"
              "<x xmlns='eicms:thumb_msg'><imgid>img-" + id + "</imgid><type>png</type></x>"
              "<x xmlns='eicms:img_format'><imgids format='ORIG'>img-" + id + "</imgids></x>"
              "<x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>";
    s.text += "<presence from='carol" + id + "@corp.cn/phone' to='ann@corp.cn'><show>away</show>"
              "<status>In a meeting &amp; busy</status><model>iPhone</model>"
              "<stamp>2024-03-01T12:00:00Z</stamp></presence>";
    s.messages += 1;
    s.presences += 1;
    if (n % 2 == 0) {
      s.text += "<message type='groupchat' from='room" + std::to_string(n % 50) + "@conf.corp.cn/J&#xfc;rgen' "
                "to='ann@corp.cn' id='17000000" + id + "' client_id='g" + id +
                "'><body face='2'>Hi &lt;all&gt;, the build of " + id + " is green</body>"
                "<x xmlns='eicms:upload_file'><file sid='s" + id +
                "' name='report.pdf' hash='h1' size='30000'/></x></message>";
      s.messages += 1;
    }
    if (n % 8 == 0) {
      // Request ids from the high end, clear of the ones the library takes itself.
      s.text += "<iq type='result' id='WIN_" + std::to_string(1000000000 + n) +
                "' to='ann@corp.cn/mobile'><query xmlns='eicms:friend:list'><action type='poll'/>"
                "<version>v" + id + "</version><list>";
      for (int i = 0; i < kFriendsPerList; ++i) {
        const std::string f = std::to_string(i);
        s.text += "<u i='u" + f + "' n='User " + f + " &amp; Co' m='1380000" + f + "' c='c" + f + "' status='" +
                  std::to_string(i % 3) + "'/>";
      }
      s.text += "</list></query></iq>";
      s.friendLists += 1;
    }
  }
  return s;
}

const StreamShape& Stream() {
  static const StreamShape stream = [] {
    const char* mb = std::getenv("QV_BENCH_XML_MB");
    const size_t size = (mb ? std::strtoul(mb, nullptr, 10) : 20) * 1024 * 1024;
    return Stanzas(size ? size : 1024 * 1024);
  }();
  return stream;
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

// What a transport does with each stanza; an IQ answer finds the request this client sent.
void OnStanza(XmlNode* node, void* user) {
  auto* proc = static_cast<CountingProc*>(user);
  if (std::strcmp(node->name, "iq") == 0) {
    auto* request = new CFriendListPollIQ(proc);
    request->id = NWO_RequestIdOf(xml_GetAttr(node, "id"));
    CRequestList::Add(request);
  }
  ENR_DispatchStanza(node, proc);
}

void CountStanza(XmlNode*, void* user) { ++*static_cast<size_t*>(user); }

// Feeds the stream in chunks; false when a chunk is refused.
template <class Feed> bool FeedChunks(const std::string& text, Feed feed) {
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, text.size() - at));
    if (!feed(text.data() + at, n)) return false;
  }
  return true;
}

[[gnu::noinline]] bool ParseWithUs(benchmark::State& state, const std::string& text, XmlCallback callback, void* user) {
  CXMLParse parser;
  if (!parser.Create()) {
    state.SkipWithError("no parser");
    return false;
  }
  parser.SetCallback(1, 1, callback, user);  // end of each stanza: read, then freed
  const bool ok =
      FeedChunks(text, [&](const char* data, int n) { return parser.Parse(data, n, false); });
  if (!ok) state.SkipWithError(parser.GetErrorString());
  return ok;
}

void ParserAlone(benchmark::State& state) {
  const std::string& text = Stream().text;
  for (auto _ : state) {
    size_t stanzas = 0;
    if (!ParseWithUs(state, text, CountStanza, &stanzas)) break;
    benchmark::DoNotOptimize(stanzas);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A logged-in engine has its statistics store open and its statements known: a short pass
// first, outside the figures (and outside ParseWithUs, which a profile reads).
void WarmUp(const std::string& text, CountingProc& proc) {
  CXMLParse parser;
  if (!parser.Create()) return;
  parser.SetCallback(1, 1, OnStanza, &proc);
  parser.Parse(text.data(), static_cast<int>(std::min(text.size(), 16 * kChunk)), false);
}

void Pipeline(benchmark::State& state) {
  const StreamShape& stream = Stream();
  NWO_SetStanzaIdPrefixForNode(u"");
  CountingProc proc;
  WarmUp(stream.text, proc);
  for (auto _ : state) {
    proc.kinds.clear();
    if (!ParseWithUs(state, stream.text, OnStanza, &proc)) break;
  }
  // Every stanza must have become its record: a reader that dropped them would look fast.
  const size_t sessions = proc.kinds[SC_RECVSESSION] + proc.kinds[GC_RECVSESSION];
  if (sessions != stream.messages || proc.kinds[SC_STATUS] != stream.presences ||
      proc.kinds[NW_MSG_FRIEND_LISTPOLL] != stream.friendLists) {
    state.SkipWithError("stanzas went missing between the parser and the callbacks");
  }
  CRequestList::Clear();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.text.size()));
}

// Kept out of line, as ParseWithUs, so that a profile shows each side's whole cost.
[[gnu::noinline]] bool ParseWithExpat(benchmark::State& state, const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
  const bool ok = FeedChunks(text, [&](const char* data, int n) {
    return XML_Parse(parser, data, n, XML_FALSE) == XML_STATUS_OK;
  });
  if (!ok) state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
  XML_ParserFree(parser);
  return ok;
}

void ExpatAlone(benchmark::State& state) {
  const std::string& text = Stream().text;
  for (auto _ : state) {
    if (!ParseWithExpat(state, text)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(ParserAlone)->Name("xml_parser/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExpatAlone)->Name("xml_parser/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Pipeline)->Name("stanza_pipeline/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExpatAlone)->Name("stanza_pipeline/base")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
