#pragma once
// Synchronisation for tasks on the shared runtime: an asynchronous lock whose holder may suspend, a
// wake-all notifier without memory, a wait for another task's result with a time limit, and a call on
// the blocking pool.
//
// Initiation functions are named locals moved into async_initiate, never lambda temporaries inside the
// co_await expression: GCC 12 destroys such a temporary twice, which frees its captures twice.
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime.h"

namespace airgauge {

namespace detail {

// Type-erases a move-only completion handler so it can sit in a std::function.
template <class Handler>
std::function<void()> post_later(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared]() mutable {
    auto ex = asio::get_associated_executor(*shared);
    asio::post(ex, [shared]() mutable { std::move (*shared)(); });
  };
}

}  // namespace detail

// A lock for tasks: waiting suspends the task instead of blocking its thread, and the holder may
// itself suspend (sleep, write to a pipe) while holding it. Waiters are served in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    {
      std::lock_guard l(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    auto init = [this](auto handler) {
      std::unique_lock l(mutex_);
      if (!locked_) {
        locked_ = true;
        l.unlock();
        detail::post_later(std::move(handler))();
        return;
      }
      waiters_.push_back(detail::post_later(std::move(handler)));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
    co_return Guard(this);  // ownership was handed over by unlock()
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard l(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Task<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }
  std::optional<Access> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// Wakes every task waiting at the moment of the call; a wake-up with nobody waiting is lost. A wait
// supports per-operation cancellation, so it can be raced against another operation.
class Notify {
 public:
  Task<void> wait() {
    auto init = [this](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto entry = std::make_shared<Entry>();
      entry->complete = detail::post_later(std::move(handler));
      {
        std::lock_guard l(mutex_);
        waiters_.push_back(entry);
      }
      if (slot.is_connected()) {
        slot.assign([this, entry](asio::cancellation_type) {
          {
            std::lock_guard l(mutex_);
            std::erase(waiters_, entry);
          }
          entry->fire();
        });
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
  }

  void notify_all() {
    std::deque<std::shared_ptr<Entry>> woken;
    {
      std::lock_guard l(mutex_);
      woken.swap(waiters_);
    }
    for (auto& e : woken) e->fire();
  }

 private:
  struct Entry {
    std::mutex m;
    std::function<void()> complete;
    void fire() {
      std::function<void()> c;
      {
        std::lock_guard l(m);
        c = std::move(complete);
        complete = nullptr;
      }
      if (c) c();
    }
  };
  std::mutex mutex_;
  std::deque<std::shared_ptr<Entry>> waiters_;
};

// A flag that is set once; waiting for it returns at once when it is set already.
class Latch {
 public:
  void set() {
    std::deque<std::function<void()>> woken;
    {
      std::lock_guard l(mutex_);
      if (set_) return;
      set_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w();
  }
  bool is_set() const {
    std::lock_guard l(mutex_);
    return set_;
  }
  static Task<bool> wait(std::shared_ptr<Latch> latch) {
    auto init = [latch](auto handler) {
      std::unique_lock l(latch->mutex_);
      if (latch->set_) {
        l.unlock();
        detail::post_later(std::move(handler))();
        return;
      }
      latch->waiters_.push_back(detail::post_later(std::move(handler)));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
    co_return true;
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Runs a task on the runtime and waits at most `limit` for its result. When the limit passes first the
// task is abandoned: it runs on to its end and its result is dropped. None means the limit passed
// (or the task failed).
template <class T>
Task<std::optional<T>> with_deadline(Task<T> task, std::chrono::steady_clock::duration limit) {
  struct Shared {
    std::mutex m;
    bool done = false;
    std::optional<T> value;
    std::function<void()> waiter;
    std::optional<asio::steady_timer> timer;
    void finish(std::optional<T> v) {
      std::function<void()> w;
      {
        std::lock_guard l(m);
        if (done) return;
        done = true;
        value = std::move(v);
        w = std::move(waiter);
      }
      if (w) w();
    }
  };
  auto shared = std::make_shared<Shared>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(task), [shared](std::exception_ptr e, T v) {
    shared->finish(e ? std::nullopt : std::optional<T>(std::move(v)));
  });
  auto init = [shared, ex, limit](auto handler) {
    std::unique_lock l(shared->m);
    if (shared->done) {
      l.unlock();
      detail::post_later(std::move(handler))();
      return;
    }
    shared->waiter = detail::post_later(std::move(handler));
    shared->timer.emplace(ex, limit);
    shared->timer->async_wait([shared](const boost::system::error_code&) { shared->finish(std::nullopt); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
  std::lock_guard l(shared->m);
  co_return std::move(shared->value);
}

// Runs fn on the runtime's blocking pool and resumes the task with its result (an exception of fn is
// rethrown in the task). R must be default-constructible.
template <class F, class R = std::invoke_result_t<F>>
Task<R> on_blocking_pool(F fn) {
  static_assert(!std::is_void_v<R>, "return a value");
  auto& pool = Runtime::get().blocking_pool();
  auto init = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(pool, [shared, fn = std::move(fn)]() mutable {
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

}  // namespace airgauge
