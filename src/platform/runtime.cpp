#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace airgauge {

Runtime& Runtime::get() {
  // Never destroyed: tasks may still be running while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : work_(asio::make_work_guard(io_)), blocking_(8) {
  const unsigned n = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      std::string name = "airgauge-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          report_current_exception();
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(asio::make_strand(io_), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      report_current_exception();
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace airgauge
