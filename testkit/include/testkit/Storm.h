// The seed and round count of a storm test: QV_STORM_SEED and QV_STORM_ROUNDS when set, else
// the clock and the test's own count. Both are printed and the seed is recorded as the test's
// property "storm_seed", so that a failing run can be repeated. A storm given a time also
// goes on past its count while its time lasts (QV_STORM_SECONDS changes it); the
// rounds it ran are printed at the end, and a replay names them with QV_STORM_ROUNDS.
//
//   const testkit::Storm storm(12);               // "storm seed N, 12 rounds (...)"
//   std::mt19937_64 random(storm.seed);
//   for (int round = 0; storm.More(round); ++round) ...
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace testkit {

struct Storm {
  explicit Storm(int defaultRounds, std::chrono::seconds time = std::chrono::seconds(0)) {
    if (const char* text = std::getenv("QV_STORM_SEED"); text && *text)
      seed = std::strtoull(text, nullptr, 10);
    else
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    rounds = defaultRounds;
    if (const char* text = std::getenv("QV_STORM_ROUNDS"); text && *text) {
      rounds = std::max(1, std::atoi(text));
    } else if (time.count() > 0) {
      budget = time;
      if (const char* seconds = std::getenv("QV_STORM_SECONDS"); seconds && *seconds)
        budget = std::chrono::seconds(std::max(1, std::atoi(seconds)));
    }
    std::cout << "storm seed " << seed << ", " << rounds << " rounds";
    if (budget.count() > 0) std::cout << " and more until " << budget.count() << " s";
    std::cout << " (QV_STORM_SEED, QV_STORM_ROUNDS, QV_STORM_SECONDS)" << std::endl;
    ::testing::Test::RecordProperty("storm_seed", std::to_string(seed));
  }
  // Whether round `round` (0 is the first) is to run.
  bool More(int round) const { return More(round, std::chrono::steady_clock::duration::zero()); }
  // The same for a round expected to take `next` (the last one's time, say): past the count
  // it runs only when it would end within the time, so that the time bounds the whole storm.
  bool More(int round, std::chrono::steady_clock::duration next) const {
    return round < rounds || (budget.count() > 0 && std::chrono::steady_clock::now() + next - started < budget);
  }
  uint64_t seed = 0;
  int rounds = 0;
  std::chrono::seconds budget{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace testkit
