// Two received stanza streams, each fed in 64 KiB chunks, against expat parsing the same bytes
// with empty handlers:
//   xml_parser[_login]       the XML stream parser alone (each stanza built, seen, freed);
//   stanza_pipeline[_login]  the parser, the stanza entry, the IQ dispatcher and the readers
//                            into records and callbacks, as a transport hands each stanza on.
// The session's stream holds the shapes the reader tests use: one-to-one messages with a body
// and extensions (delay, thumbnail, image format, typing notice, uploaded file), room
// messages, presences, and friend-list answers of 40 entries to a pending request. The first
// log-in's stream (the _login rows) holds what a log-in brings in bulk: bursts of 4-24
// offline one-to-one messages (delay stamp and offline item each), custom contact-group trees
// of 1-4 groups with up to a dozen users each, and the organisation's list version and tree
// (8-39 members, three titles, 2-6 departments, some with a sub-department, memberships with
// titles), each answer to its pending request. Each stream's size comes from QV_BENCH_XML_MB
// (20 by default); before timing, the pipeline checks that every record reached the callback.
//
// Goals: the parser at least 90% of expat's throughput (80% until the second stream came),
// the pipeline at least 50%, on both streams.
// With the second stream, first measured (medians of 9, load average 13, cores 0-1): parser
// 0.89 (151 ms against 134 ms), pipeline 0.46 (284 ms against 131 ms); on the log-in's stream
// (then with companies of 8-39 members and bursts of 4-24 messages, three finished requests
// per 8 KB) parser 0.90, pipeline 0.29, where each finished request's statistics (the
// store's commit) took 38% of the samples. With companies of 40-240 members and bursts of
// 8-57, the organisation reader's scan for each membership's member showed (15%):
//   after the members are indexed by id and the parser copies short names and values
//   inline: log-in pipeline 384.9 M to 339.4 M instructions (0.52 to 0.59 of expat's
//   199.3 M), log-in parser 227.5 M to 225.0 M (0.88), session parser 221.1 M to 218.4 M
//   (0.89); wall time (medians of 9, load average 7.5): parser 0.90, pipeline 0.52,
//   log-in parser 0.84 (0.89 at load 9.6), log-in pipeline 0.34. Skipping the statistics'
//   counter call (a measurement only) gives 0.66 and 0.50 for the pipelines.
//   after the statistics store holds the request counts in memory and writes them together
//   about once a second (a count took 44-57 us, now about 0.4 us): pipeline 0.48 to 0.64,
//   log-in pipeline 0.37 to 0.51 (side by side, medians of nine and eight runs of 9, load
//   average 13-25).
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
// With the second stream, the parser again (callgrind, 2 MiB, expat's hash look-ups moving
// either side by up to 0.8 M with their random salt): after an element's texts are copied
// into the pool 16 bytes at a time (SSE2, one load finding each text's end) and the usual
// element start, end and short character data take a short way: log-in parser 223.9 M to
// 216.7 M instructions (0.889 to 0.918 of expat's 198.9 M), session parser 218.5 M to
// 211.3 M (0.891 to 0.922); wall time (medians of 9, load average 6-7.5, side by side)
// 0.90-0.95 and 0.91-0.92 before, 0.90-0.94 and 0.95-0.98 after.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "bench/Stamp.h"
#include "bench/StanzaPipeline.h"

namespace {

using namespace wirelane;
using namespace wirelane::bench;

constexpr int kFriendsPerList = 40;

struct StreamShape {
  std::string text;
  // How many records of each kind must reach the callback per pass.
  std::map<int32_t, size_t> records;
};

// The stream of a session under way: chat, room messages, presences and friend lists.
StreamShape Stanzas(size_t bytes) {
  StreamShape s;
  s.text = StreamHeader();
  s.text.reserve(bytes + 16384);
  for (int n = 0; s.text.size() < bytes; ++n) {
    const std::string id = std::to_string(n);
    s.text += ChatMessage(n, "", "ann@corp.cn/mobile");
    s.text += "<presence from='carol" + id + "@corp.cn/phone' to='ann@corp.cn'><show>away</show>"
              "<status>In a meeting &amp; busy</status><model>iPhone</model>"
              "<stamp>2024-03-01T12:00:00Z</stamp></presence>";
    s.records[SC_RECVSESSION] += 1;
    s.records[SC_STATUS] += 1;
    if (n % 2 == 0) {
      s.text += "<message type='groupchat' from='room" + std::to_string(n % 50) + "@conf.corp.cn/J&#xfc;rgen' "
                "to='ann@corp.cn' id='17000000" + id + "' client_id='g" + id +
                "'><body face='2'>Hi &lt;all&gt;, the build of " + id + " is green</body>"
                "<x xmlns='eicms:upload_file'><file sid='s" + id +
                "' name='report.pdf' hash='h1' size='30000'/></x></message>";
      s.records[GC_RECVSESSION] += 1;
    }
    if (n % 8 == 0) {
      s.text += "<iq type='result' id='" + AnswerId(n, kFriendList) +
                "' to='ann@corp.cn/mobile'><query xmlns='eicms:friend:list'><action type='poll'/>"
                "<version>v" + id + "</version><list>";
      for (int i = 0; i < kFriendsPerList; ++i) {
        const std::string f = std::to_string(i);
        s.text += "<u i='u" + f + "' n='User " + f + " &amp; Co' m='1380000" + f + "' c='c" + f + "' status='" +
                  std::to_string(i % 3) + "'/>";
      }
      s.text += "</list></query></iq>";
      s.records[NW_MSG_FRIEND_LISTPOLL] += 1;
    }
  }
  return s;
}

// The stream of a first log-in: bursts of offline one-to-one messages (each with its delay
// stamp and offline item), custom contact-group trees of 1-4 groups with up to a dozen users
// each, and the organisation's list version and tree answers (a company's members and
// titles, departments two levels deep, memberships with titles), each to its request.
StreamShape LoginStanzas(size_t bytes) {
  StreamShape s;
  s.text = StreamHeader();
  s.text.reserve(bytes + 65536);
  for (int n = 0; s.text.size() < bytes; ++n) {
    const std::string round = std::to_string(n);
    const std::string sender = "dave" + std::to_string(n % 97) + "@corp.cn";
    const int burst = 8 + (n * 7) % 50;
    for (int m = 0; m < burst; ++m) {
      const std::string id = round + "-" + std::to_string(m);
      const std::string stamp = "2024-02-" + std::to_string(10 + n % 18) + "T08:" + std::to_string(10 + m % 50) + ":00Z";
      s.text += "<message type='chat' from='" + sender + "/pc' to='ann@corp.cn' id='off-" + id + "' client_id='o" + id +
                "'><body face='1' font='FN=Arial;SZ=10'>While you were away (" + id +
                "): the figures &amp; the plan, \xe6\x98\x8e\xe5\xa4\xa9\xe8\xa7\x81</body>"
                "<x xmlns='jabber:x:delay' stamp='" + stamp + "'/>"
                "<offline xmlns='http://jabber.org/protocol/offline'><item node='" + stamp + "' id='off-" + id +
                "'/></offline></message>";
      s.records[SC_RECVOFFLINEMSG] += 1;
    }

    s.text += "<iq type='result' id='" + AnswerId(n, kContactTree) +
              "' to='ann@corp.cn/pc'><query xmlns='eicms:udef'><udef><contacts ver='g" + round + "'>";
    const int groups = 1 + n % 4;
    for (int g = 0; g < groups; ++g) {
      const std::string gid = round + "-" + std::to_string(g);
      s.text += "<group gid='g" + gid + "' name='Team " + gid + " &amp; friends'>";
      const int users = 1 + (n * 7 + g * 5) % 12;
      for (int u = 0; u < users; ++u) {
        const std::string uid = std::to_string((n * 13 + g * 12 + u) % 5000);
        s.text += "<user uid='u" + uid + "' name='User " + uid + "' cid='c" + std::to_string(u % 3) + "'/>";
      }
      s.text += "</group>";
    }
    s.text += "</contacts></udef></query></iq>";
    s.records[UDEF_ALLUDEF] += 1;

    s.text += "<iq type='result' id='" + AnswerId(n, kOrgVersion) +
              "' to='ann@corp.cn/pc'><query xmlns='eicms:dept'><company id='c1' ver='v" + round + "'/></query></iq>";
    s.records[VERSION_ORGMAIN] += 1;

    // A company of 40-240 members in 4-15 departments, the even ones with a sub-department.
    const int members = 40 + (n * 37) % 201;
    const int depts = 4 + n % 12;
    s.text += "<iq type='result' id='" + AnswerId(n, kOrgTree) +
              "' to='ann@corp.cn/pc'><query xmlns='eicms:dept'><company i='c1' cid='corp-1' ver='" + round + "'><us>";
    for (int u = 0; u < members; ++u) {
      const std::string uid = std::to_string(u);
      s.text += "<u i='u" + uid + "' a='user" + uid + "' n='Member " + uid + "' m='1390000" + uid + "'/>";
    }
    s.text += "</us><ts><t i='0' n='Staff'/><t i='t1' n='Lead'/><t i='t2' n='Deputy &amp; Co'/></ts>";
    for (int d = 0; d < depts; ++d) {
      const std::string did = round + "-" + std::to_string(d);
      s.text += "<d i='d" + did + "' n='Department " + did + "'>";
      for (int u = d; u < members; u += depts) {
        const std::string uid = std::to_string(u);
        if (u == d)
          s.text += "<u i='u" + uid + "'><ts><t i='t1' f='1'/><t i='t2' f='0'/></ts></u>";
        else
          s.text += "<u i='u" + uid + "'/>";
      }
      if (d % 2 == 0) s.text += "<d i='s" + did + "' n='Desk " + did + "'><u i='u" + std::to_string(d) + "'/></d>";
      s.text += "</d>";
    }
    s.text += "</company></query></iq>";
    s.records[DEPT_ALLORGINFO] += 1;
  }
  return s;
}

enum class Which { Session, Login };

size_t StreamBytes() {
  const char* mb = std::getenv("QV_BENCH_XML_MB");
  const size_t size = (mb ? std::strtoul(mb, nullptr, 10) : 20) * 1024 * 1024;
  return size ? size : 1024 * 1024;
}

const StreamShape& Stream(Which which) {
  static const StreamShape session = Stanzas(StreamBytes());
  static const StreamShape login = LoginStanzas(StreamBytes());
  return which == Which::Session ? session : login;
}

void CountStanza(XmlNode*, void* user) { ++*static_cast<size_t*>(user); }

void ParserAlone(benchmark::State& state, Which which) {
  StampRepetition(state);
  const std::string& text = Stream(which).text;
  for (auto _ : state) {
    size_t stanzas = 0;
    if (!ParseWithUs(state, text, CountStanza, &stanzas)) break;
    benchmark::DoNotOptimize(stanzas);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Pipeline(benchmark::State& state, Which which) {
  StampRepetition(state);
  const StreamShape& stream = Stream(which);
  NWO_SetStanzaIdPrefixForNode(u"");
  CountingProc proc;
  WarmUp(stream.text, proc);
  for (auto _ : state) {
    proc.kinds.clear();
    if (!ParseWithUs(state, stream.text, OnStanza, &proc)) break;
  }
  // Every stanza must have become its record: a reader that dropped them would look fast.
  for (const auto& [kind, count] : stream.records) {
    if (proc.kinds[kind] != count) {
      state.SkipWithError("stanzas went missing between the parser and the callbacks");
      break;
    }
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

void ExpatAlone(benchmark::State& state, Which which) {
  StampRepetition(state);
  const std::string& text = Stream(which).text;
  for (auto _ : state) {
    if (!ParseWithExpat(state, text)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(ParserAlone, s, Which::Session)->Name("xml_parser/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ExpatAlone, s, Which::Session)->Name("xml_parser/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pipeline, s, Which::Session)->Name("stanza_pipeline/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ExpatAlone, s, Which::Session)->Name("stanza_pipeline/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ParserAlone, l, Which::Login)->Name("xml_parser_login/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ExpatAlone, l, Which::Login)->Name("xml_parser_login/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pipeline, l, Which::Login)->Name("stanza_pipeline_login/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ExpatAlone, l, Which::Login)->Name("stanza_pipeline_login/base")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
