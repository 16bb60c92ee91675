#pragma once
// The shared asynchronous runtime: worker threads running C++20 coroutine tasks, and a blocking pool
// for calls that may block (pings, route lookups).
#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>

#include "base/panic.h"

namespace airgauge {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  static Runtime& get();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // A detached task; an exception or panic inside it is reported and ends only that task. Every task
  // runs on a strand of its own, so the branches of an awaited operator|| never race each other.
  void spawn(Task<void> task);

  // Runs a task to its end, blocking the calling thread (never call from a runtime thread).
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(io_), std::move(task), [&promise](std::exception_ptr e) {
        if (e) promise.set_exception(e); else promise.set_value();
      });
    } else {
      asio::co_spawn(asio::make_strand(io_), std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e) promise.set_exception(e); else promise.set_value(std::move(value));
      });
    }
    return future.get();
  }

  void shutdown();

 private:
  Runtime();
  ~Runtime();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Blocking calls run on the blocking pool through on_blocking_pool (platform/async_sync.h).

Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace airgauge
