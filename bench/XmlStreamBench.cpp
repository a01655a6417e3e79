// The XML stream parser alone against expat with empty handlers, both fed the same stream
// of stanzas in 64 KiB chunks. The stream holds the shapes the engine meets most: messages
// with bodies and extensions, presences, and IQ results with many items. Its size comes
// from QV_BENCH_XML_MB (20 by default).
//
// Goal: the parser at least 80% of expat's throughput.
// Before any change (Release, this machine): see docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdlib>
#include <string>

#include "core/xml/XMLParse.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string Stanzas(size_t bytes) {
  std::string out = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                    "from='example.test' id='s1' version='1.0'>";
  out.reserve(bytes + 4096);
  for (int n = 0; out.size() < bytes; ++n) {
    const std::string id = std::to_string(n);
    out += "<message type='chat' id='m" + id + "' from='alice" + id +
           "@example.test/desk' to='bob@example.test'><body>Hello &amp; welcome, this is message " + id +
           " with some text &lt;in it&gt; that goes on for a while like a real chat line.</body>"
           "<x xmlns='jabber:x:event'><composing/></x><ext xmlns='urn:qv:msg' seq='" + id +
           "' font='Arial' size='10' color='000000'><attach name='a.png' size='1234'/></ext></message>";
    out += "<presence from='carol" + id + "@example.test/phone' to='bob@example.test'><show>away</show>"
           "<status>In a meeting</status><priority>5</priority></presence>";
    if (n % 8 == 0) {
      out += "<iq type='result' id='r" + id + "' to='bob@example.test'><query xmlns='jabber:iq:roster'>";
      for (int i = 0; i < 40; ++i) {
        const std::string item = std::to_string(i);
        out += "<item jid='user" + item + "@example.test' name='User " + item +
               "' subscription='both'><group>Team " + item + "</group></item>";
      }
      out += "</query></iq>";
    }
  }
  return out;
}

const std::string& Stream() {
  static const std::string stream = [] {
    const char* mb = std::getenv("QV_BENCH_XML_MB");
    const size_t size = (mb ? std::strtoul(mb, nullptr, 10) : 20) * 1024 * 1024;
    return Stanzas(size ? size : 1024 * 1024);
  }();
  return stream;
}

void CountStanza(wirelane::XmlNode*, void* user) { ++*static_cast<size_t*>(user); }

void ParserAlone(benchmark::State& state) {
  const std::string& text = Stream();
  for (auto _ : state) {
    wirelane::CXMLParse parser;
    parser.SetLimits(wirelane::CXMLParse::kDefaultMaxTreeBytes, wirelane::CXMLParse::kDefaultMaxDepth);
    if (!parser.Create()) state.SkipWithError("no parser");
    size_t stanzas = 0;
    parser.SetCallback(1, 1, CountStanza, &stanzas);  // end of each stanza: read, then freed
    for (size_t at = 0; at < text.size(); at += kChunk) {
      const int n = static_cast<int>(std::min(kChunk, text.size() - at));
      if (!parser.Parse(text.data() + at, n, false)) {
        state.SkipWithError(parser.GetErrorString());
        break;
      }
    }
    benchmark::DoNotOptimize(stanzas);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ExpatAlone(benchmark::State& state) {
  const std::string& text = Stream();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    for (size_t at = 0; at < text.size(); at += kChunk) {
      const int n = static_cast<int>(std::min(kChunk, text.size() - at));
      if (XML_Parse(parser, text.data() + at, n, XML_FALSE) != XML_STATUS_OK) {
        state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
        break;
      }
    }
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(ParserAlone)->Name("xml_parser/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExpatAlone)->Name("xml_parser/base")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
