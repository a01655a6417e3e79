// Pinyin matching and search over a directory of 100,000 names of two or three common
// characters (长 and 行 among them, with their polyphone readings), for a full, an
// initial and a mixed query.
//
// pinyin_pair: PD_Search(name, query) as the main client calls it, once per name, against
// the library's matcher called directly on a prepared name (what one pair costs without
// PD_Search's per-call record work). Goal: PD_Search at least 2x faster per pair than a
// straightforward matcher; see docs/PERFORMANCE.md for where this stands.
// Before: 0.59 of the direct matcher (PD_Search put the name into the index's lists,
// searched and ordered, and took it out again on every call). After PinyinIndex::WouldFind
// answers the same without the lists: 0.94 (56.6 ms -> 31.1 ms for 300,000 pairs).
// pinyin_index: the name index searched for the three queries, against a linear scan of
// every name with the same matcher. Goal: the index at least 20x faster; built in under
// one second (pinyin_index_build); both give the same ids (checked before timing).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Phonetic.h"
#include "PinyinIndex.h"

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

// The application folder with the polyphone file: 长 chang/zhang, 行 hang/heng/xing.
struct DataFolder {
  std::string folder;
  std::string file;
  DataFolder() {
    char pattern[] = "/tmp/qv-bench-pinyin-XXXXXX";
    folder = mkdtemp(pattern);
    file = folder + "/multipy_unicode.dat";
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fputs("884C 107 112 336\r\n957F 31 369\r\n", out);
    std::fclose(out);
    setenv("QV_APP_DIR", folder.c_str(), 1);
  }
  ~DataFolder() {
    std::remove(file.c_str());
    rmdir(folder.c_str());
  }
};

struct Directory {
  DataFolder data;
  std::vector<std::u16string> names = Names();
  std::vector<std::unique_ptr<NameRecord>> records;
  PinyinIndex index;
  Directory() {
    index.Polyphones().Load(data.file);
    for (int i = 0; i < kNames; ++i) {
      records.push_back(std::make_unique<NameRecord>(i + 1, names[i]));
      index.AddRecord(std::make_unique<NameRecord>(i + 1, names[i]));
    }
    PD_Init();
  }
};

Directory& Dir() {
  static Directory directory;
  return directory;
}

std::vector<uint32_t> Scan(Directory& d, const char16_t* query) {
  const NameRecord q(0, query);
  std::vector<uint32_t> ids;
  for (const auto& record : d.records)
    if (d.index.MatchName(*record, q) >= 0) ids.push_back(record->id);
  return ids;
}

void PairOurs(benchmark::State& state) {
  Directory& d = Dir();
  int64_t found = 0;
  for (auto _ : state)
    for (const char16_t* query : kQueries)
      for (const auto& name : d.names) found += PD_Search(reinterpret_cast<LPCWSTR>(name.c_str()), reinterpret_cast<LPCWSTR>(query));
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kNames * 3);
}

void PairBase(benchmark::State& state) {
  Directory& d = Dir();
  int64_t found = 0;
  for (auto _ : state)
    for (const char16_t* query : kQueries) {
      const NameRecord q(0, query);
      for (const auto& record : d.records) found += d.index.MatchName(*record, q) >= 0;
    }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kNames * 3);
}

void IndexOurs(benchmark::State& state) {
  Directory& d = Dir();
  for (const char16_t* query : kQueries) {
    std::vector<uint32_t> fromIndex = d.index.SearchIndex(query);
    std::sort(fromIndex.begin(), fromIndex.end());
    if (fromIndex != Scan(d, query)) state.SkipWithError("the index and the scan differ");
  }
  for (auto _ : state)
    for (const char16_t* query : kQueries) benchmark::DoNotOptimize(d.index.SearchIndex(query));
  state.SetItemsProcessed(state.iterations() * 3);
}

void IndexBase(benchmark::State& state) {
  Directory& d = Dir();
  for (auto _ : state)
    for (const char16_t* query : kQueries) benchmark::DoNotOptimize(Scan(d, query));
  state.SetItemsProcessed(state.iterations() * 3);
}

void IndexBuild(benchmark::State& state) {
  Directory& d = Dir();
  for (auto _ : state) {
    PinyinIndex index;
    index.Polyphones().Load(d.data.file);
    for (int i = 0; i < kNames; ++i) index.AddRecord(std::make_unique<NameRecord>(i + 1, d.names[i]));
    benchmark::DoNotOptimize(index.RecordCount());
  }
}

}  // namespace

BENCHMARK(PairOurs)->Name("pinyin_pair/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PairBase)->Name("pinyin_pair/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexOurs)->Name("pinyin_index/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexBase)->Name("pinyin_index/base")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexBuild)->Name("pinyin_index_build/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
