// The seed and round count of a storm test: QV_STORM_SEED and QV_STORM_ROUNDS when set, else
// the clock and the test's own count. Both are printed and the seed is recorded as the test's
// property "storm_seed", so that a failing run can be repeated.
//
//   const testkit::Storm storm(12);               // "storm seed N, 12 rounds (...)"
//   std::mt19937_64 random(storm.seed);
//   for (int round = 0; round < storm.rounds; ++round) ...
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
  explicit Storm(int defaultRounds) {
    if (const char* text = std::getenv("QV_STORM_SEED"); text && *text)
      seed = std::strtoull(text, nullptr, 10);
    else
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    rounds = defaultRounds;
    if (const char* text = std::getenv("QV_STORM_ROUNDS"); text && *text) rounds = std::max(1, std::atoi(text));
    std::cout << "storm seed " << seed << ", " << rounds << " rounds (QV_STORM_SEED, QV_STORM_ROUNDS)" << std::endl;
    ::testing::Test::RecordProperty("storm_seed", std::to_string(seed));
  }
  uint64_t seed = 0;
  int rounds = 0;
};

}  // namespace testkit
