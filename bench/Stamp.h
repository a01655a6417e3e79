// When each repetition ran, in seconds since the program's first one: scripts/bench sets each
// repetition of ours against the baseline's of the same rank in time. On a shared virtual
// machine a processor's speed changes from one minute to the next, and a median of each side
// on its own can set one side's fast minutes against the other's slow ones.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

inline void StampRepetition(benchmark::State& state) {
  static const auto first = std::chrono::steady_clock::now();
  state.counters["at_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
}
