#pragma once
// A worker thread of its own that runs blocking calls one at a time, in the order they arrive, and
// resumes the calling task with each result. Calls that must never overlap, and must not hold up the
// window's thread or the shared runtime's workers (a first scan of a large folder, a read of a large
// file), go through one of these.
#include <boost/asio.hpp>
#include <exception>
#include <memory>
#include <type_traits>

#include "platform/runtime.h"

namespace airgauge {

class SerialWorker {
 public:
  SerialWorker() : pool_(1) {}
  SerialWorker(const SerialWorker&) = delete;

  // fn runs on the worker; an exception of fn is rethrown in the task. R must be default-constructible.
  template <class F, class R = std::invoke_result_t<F>>
  Task<R> run(F fn) {
    static_assert(!std::is_void_v<R>, "return a value");
    auto init = [this, fn = std::move(fn)](auto handler) mutable {
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      asio::post(pool_, [shared, fn = std::move(fn)]() mutable {
        std::exception_ptr error;
        R value{};
        try {
          value = fn();
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = asio::get_associated_executor(*shared);
        asio::post(ex, [shared, error, value = std::move(value)]() mutable { std::move(*shared)(error, std::move(value)); });
      });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        std::move(init), asio::use_awaitable);
  }

 private:
  asio::thread_pool pool_;  // one thread: posted calls run strictly in order
};

}  // namespace airgauge
