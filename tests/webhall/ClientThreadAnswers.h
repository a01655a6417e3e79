// The main client's side of token requests when it answers on a thread of its own while the
// asking thread waits for the answer, as a SendMessage to the client's window would:
//
//   ClientThreadAnswers client([](const KT_StartFunctionBlock& block, size_t n) { /* call it */ });
//   bellhop::SetHandler([&](int, const std::u16string&, const KT_StartFunctionBlock& b) { return client.Handle(b); });
//   ... EXPECT_EQ(client.Asked(), client.AnsweredInTime());
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "bellhop/bellhop.h"

namespace webhalltest {

class ClientThreadAnswers {
 public:
  // `answer` calls the block's start function with the n-th token (0, 1, ...), on the client's
  // thread.
  explicit ClientThreadAnswers(std::function<void(const KT_StartFunctionBlock& block, size_t n)> answer)
      : answer_(std::move(answer)) {}
  ~ClientThreadAnswers() { Finish(); }

  // The handler's work: the answer is given on another thread, waited for (bounded, so that a
  // library that holds its lock while asking fails the test instead of hanging it).
  int Handle(const KT_StartFunctionBlock& block) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      n = asked_++;
    }
    auto done = std::async(std::launch::async, [this, block, n] { answer_(block, n); });
    const bool inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::lock_guard<std::mutex> lock(lock_);
    if (inTime) ++answeredInTime_;
    answers_.push_back(std::move(done));
    return 0;
  }

  size_t Asked() {
    std::lock_guard<std::mutex> lock(lock_);
    return asked_;
  }
  size_t AnsweredInTime() {
    std::lock_guard<std::mutex> lock(lock_);
    return answeredInTime_;
  }
  // Waits for every answer, late ones too.
  void Finish() {
    std::vector<std::future<void>> answers;
    {
      std::lock_guard<std::mutex> lock(lock_);
      answers.swap(answers_);
    }
    for (auto& answer : answers) answer.wait();
  }

 private:
  std::function<void(const KT_StartFunctionBlock&, size_t)> answer_;
  std::mutex lock_;
  size_t asked_ = 0;
  size_t answeredInTime_ = 0;
  std::vector<std::future<void>> answers_;
};

}  // namespace webhalltest
