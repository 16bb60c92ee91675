// The serial worker behind the listing and capture reads: calls never overlap, each caller gets its
// own result, and a failure reaches the caller that made it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/serial_worker.h"

namespace airgauge {
namespace {

TEST(SerialWorker, CallsRunOneAtATimeAndAnswerTheirOwnCaller) {
  SerialWorker worker;
  std::atomic<int> inside{0}, overlaps{0};
  constexpr int kCalls = 12;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kCalls; ++i) {
    auto promise = std::make_shared<std::promise<int>>();
    results.push_back(promise->get_future());
    Runtime::get().spawn([](SerialWorker& w, std::atomic<int>& in, std::atomic<int>& over, int n,
                            std::shared_ptr<std::promise<int>> p) -> Task<void> {
      auto work = [&in, &over, n] {
        if (in.fetch_add(1) != 0) over.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        in.fetch_sub(1);
        return n * n;
      };
      p->set_value(co_await w.run(std::move(work)));
    }(worker, inside, overlaps, i, promise));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_EQ(overlaps.load(), 0);

  auto failing = [&worker]() -> Task<std::string> {
    auto work = []() -> int { throw std::runtime_error("disk gone"); };
    try {
      co_await worker.run(std::move(work));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  EXPECT_EQ(Runtime::get().block_on(failing()), "disk gone");
}

}  // namespace
}  // namespace airgauge
