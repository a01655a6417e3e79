// Pinyin matching and search over a directory of 100,000 names of two or three common
// characters (长, 行 and 乐 among them, with their polyphone readings), for a full, an
// initial and a mixed query, with the polyphone file the build places beside the program.
//
// The baselines are a tight matcher with PD_Search's rules (PinyinTight.h: readings from a
// flat table built once, the query prepared once and kept, nothing allocated per call, a
// plain depth-first scan). The straightforward matcher (PinyinReference.h) is the answer
// key: before each timing, PD_Search, the tight matcher, the index and the tight scan are
// compared with it on every pair (the index's ids with its scan's); a difference fails the
// benchmark.
// pinyin_pair: PD_Search(name, query) as the main client calls it, once per name, against
// the tight matcher given the same raw name and query per call. Goal: at least 1.5x.
// pinyin_index: the name index searched for the three queries (ids in result order),
// against a scan of the tight matcher over the names resolved once before timing. Goal:
// at least 20x per query; built in under one second (pinyin_index_build, which also
// reports the heap the index holds, per name, and untimed: the first search after the
// build, which puts the bucket of z in result order, and the heap once every bucket was
// searched).
//
// Against the straightforward matcher (earlier work, medians of 5 on the loaded 8-core
// build machine): PD_Search from 0.63 to 2.5-3.3x, the index from 2.4x to 27-37x, built in
// 25-65 ms, holding 10.0 MiB.
// Against the tight matcher (medians of 9, load average 7-13, 2026-12-13):
// Before: PD_Search 0.90 (10.2 against 9.2 ms), the index 8.1x (0.92 against 7.5 ms per
// three queries); built in 40 ms, 105 bytes per name.
// After: PD_Search 1.71-1.79 (4.8-4.9 against 8.3-8.8 ms; 1.63 in a whole table run): a
// table of what each CJK character offers (its letters and the initials it is filed
// under, built once per polyphone file) rules most names out without resolving them, and
// the kept query is compared four units a step, the texts read once. The index 37-39x
// (0.18-0.20 against 7.0-7.6 ms): each bucket is kept as a view in result-key order (ids
// and characters one after the other, filters sliced by bit: 64 records tested by one AND
// per needed bit), made on the first search after the bucket changed (10-21 ms for the
// 35,000 records of z), so matches are ordered by rank alone; the matcher searches
// queries of up to 64 characters with the call stack. Built in 37-43 ms; 105 bytes per
// name, 167 once every bucket was searched.
// With the shipped polyphone file instead of two lines (load average 16-20, 2026-12-14):
// PD_Search 1.90-2.01 (1.72-1.81 with two lines), the index 25-34x (36x), built in 75 ms,
// 108 bytes per name (105).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Phonetic.h"
#include "PinyinIndex.h"
#include "PinyinReference.h"
#include "PinyinTight.h"
#include "Stamp.h"
#include "win32/module.h"

namespace {

using phonetic::NameRecord;
using phonetic::PinyinIndex;

constexpr int kNames = 100000;
const char16_t* const kQueries[] = {u"wangming", u"zw", u"zhangm"};

std::vector<std::u16string> Names() {
  static const std::u16string common = u"张王李赵刘陈杨黄周吴长行明华伟芳丽强军三四乐国建平";
  std::mt19937 random(12345);
  std::vector<std::u16string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; ++i) {
    std::u16string name;
    const int length = 2 + static_cast<int>(random() % 2);
    for (int c = 0; c < length; ++c) name += common[random() % common.size()];
    names.push_back(name);
  }
  return names;
}

// The polyphone file the build places beside the program, as the client ships it.
struct DataFolder {
  std::string file = qv::JoinPath(qv::ApplicationFolder(), "multipy_unicode.dat");
};

void AddAll(PinyinIndex& index, const std::vector<std::u16string>& names) {
  for (int i = 0; i < kNames; ++i) index.AddRecord(std::make_unique<NameRecord>(i + 1, names[i]));
}

// The file's readings for the baselines, which are given them directly.
std::map<char16_t, std::vector<int>> Polyphones(const std::string& file) {
  phonetic::PolyphoneTable table;
  table.Load(file);
  if (table.Count() == 0) {
    std::fprintf(stderr, "no polyphone file at %s\n", file.c_str());
    std::exit(1);
  }
  std::map<char16_t, std::vector<int>> polyphones;
  for (char32_t c = phonetic::kFirstHan; c <= phonetic::kLastHan; ++c)
    if (const phonetic::PolyphoneEntry* entry = table.Find(static_cast<char16_t>(c)))
      polyphones[static_cast<char16_t>(c)].assign(entry->readings, entry->readings + entry->count);
  return polyphones;
}

struct Directory {
  DataFolder data;
  std::vector<std::u16string> names = Names();
  pinyinref::Matcher reference{Polyphones(data.file)};
  pinyintight::Matcher tight{Polyphones(data.file)};
  // The names resolved once for the tight scan: name i is chars[starts[i]..starts[i + 1]).
  std::vector<pinyintight::Char> chars;
  std::vector<uint32_t> starts;
  PinyinIndex index;
  Directory() {
    index.Polyphones().Load(data.file);
    AddAll(index, names);
    PD_Init();
    for (const auto& name : names) {
      starts.push_back(static_cast<uint32_t>(chars.size()));
      tight.Append(name, chars);
    }
    starts.push_back(static_cast<uint32_t>(chars.size()));
  }
};

Directory& Dir() {
  static Directory directory;
  return directory;
}

LPCWSTR Wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }

// The answer key: the straightforward matcher over every name.
std::vector<uint32_t> Scan(Directory& d, const char16_t* query) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < kNames; ++i)
    if (d.reference.Matches(d.names[i], query)) ids.push_back(i + 1);
  return ids;
}

// The baseline: the tight matcher over the names resolved ahead.
std::vector<uint32_t> TightScan(Directory& d, const char16_t* query) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < kNames; ++i)
    if (d.tight.Matches(&d.chars[d.starts[i]], d.starts[i + 1] - d.starts[i], query)) ids.push_back(i + 1);
  return ids;
}

void PairOurs(benchmark::State& state) {
  StampRepetition(state);
  Directory& d = Dir();
  for (const char16_t* query : kQueries)
    for (const auto& name : d.names)
      if ((PD_Search(Wide(name.c_str()), Wide(query)) == 1) != d.reference.Matches(name, query))
        return state.SkipWithError("PD_Search and the straightforward matcher differ");
  int64_t found = 0;
  for (auto _ : state)
    for (const char16_t* query : kQueries)
      for (const auto& name : d.names) found += PD_Search(Wide(name.c_str()), Wide(query));
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kNames * 3);
}

void PairBase(benchmark::State& state) {
  StampRepetition(state);
  Directory& d = Dir();
  for (const char16_t* query : kQueries)
    for (const auto& name : d.names)
      if (d.tight.Matches(name, query) != d.reference.Matches(name, query))
        return state.SkipWithError("the tight and the straightforward matcher differ");
  int64_t found = 0;
  for (auto _ : state)
    for (const char16_t* query : kQueries)
      for (const auto& name : d.names) found += d.tight.Matches(name, query);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kNames * 3);
}

void IndexOurs(benchmark::State& state) {
  StampRepetition(state);
  Directory& d = Dir();
  for (const char16_t* query : kQueries) {
    std::vector<uint32_t> fromIndex = d.index.SearchIndex(query);
    std::sort(fromIndex.begin(), fromIndex.end());
    if (fromIndex != Scan(d, query)) return state.SkipWithError("the index and the scan differ");
  }
  for (auto _ : state)
    for (const char16_t* query : kQueries) benchmark::DoNotOptimize(d.index.SearchIndex(query));
  state.SetItemsProcessed(state.iterations() * 3);
}

void IndexBase(benchmark::State& state) {
  StampRepetition(state);
  Directory& d = Dir();
  for (const char16_t* query : kQueries)
    if (TightScan(d, query) != Scan(d, query))
      return state.SkipWithError("the tight and the straightforward scan differ");
  for (auto _ : state)
    for (const char16_t* query : kQueries) benchmark::DoNotOptimize(TightScan(d, query));
  state.SetItemsProcessed(state.iterations() * 3);
}

// Also reports, untimed: the first search after the build, which puts the bucket of z (the
// largest) in result order; and the heap held once every bucket has been searched.
void IndexBuild(benchmark::State& state) {
  Directory& d = Dir();
  size_t held = 0;
  size_t searched = 0;
  double firstSearch = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto index = std::make_unique<PinyinIndex>();
    index->Polyphones().Load(d.data.file);
    AddAll(*index, d.names);
    held = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(index->RecordCount());
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(index->SearchIndex(u"zw"));
    firstSearch = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (char16_t c : std::u16string(u"abcdefghijklmnopqrstuvwxyz0123456789-")) {
      const char16_t query[] = {c, 0};
      benchmark::DoNotOptimize(index->SearchIndex(query));
    }
    searched = mallinfo2().uordblks - before;
    index.reset();
    state.ResumeTiming();
  }
  state.counters["index_bytes"] = static_cast<double>(held);
  state.counters["bytes_per_name"] = static_cast<double>(held) / kNames;
  state.counters["searched_bytes_per_name"] = static_cast<double>(searched) / kNames;
  state.counters["first_search_ms"] = firstSearch;
}

}  // namespace

BENCHMARK(PairOurs)->Name("pinyin_pair/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PairBase)->Name("pinyin_pair/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexOurs)->Name("pinyin_index/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexBase)->Name("pinyin_index/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexBuild)->Name("pinyin_index_build/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
