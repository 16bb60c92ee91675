#include "base/panic.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace airgauge {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

void standard_hook(const PanicInfo& info) {
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string report = fmt::format("thread '{}' panicked at {}:\n{}\n", name, info.location(), info.message);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
}

PanicHook& hook_slot() {
  static PanicHook hook = standard_hook;
  return hook;
}

}  // namespace

std::string PanicInfo::location() const { return fmt::format("{}:{}:{}", file, line, column); }

void panic(std::string message, std::source_location loc) {
  throw Panic(PanicInfo{std::move(message), loc.file_name(), static_cast<unsigned>(loc.line()),
                        static_cast<unsigned>(loc.column())});
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  return hook_slot();
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(info);
}

void report_current_exception(std::source_location loc) {
  try {
    throw;
  } catch (const Panic& p) {
    report_panic(p.info());
  } catch (const std::exception& e) {
    report_panic({e.what(), loc.file_name(), static_cast<unsigned>(loc.line()), static_cast<unsigned>(loc.column())});
  } catch (...) {
    report_panic({"unknown panic", loc.file_name(), static_cast<unsigned>(loc.line()),
                  static_cast<unsigned>(loc.column())});
  }
}

bool run_guarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    try {
      report_current_exception();
    } catch (...) {
    }
    return false;
  }
}

void abort_main_thread_panic() noexcept {
  try {
    report_current_exception();
  } catch (...) {
  }
  ::_exit(101);
}

}  // namespace airgauge
