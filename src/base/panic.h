#pragma once
// Programming errors and start-up failures. A panic throws `Panic`; whoever catches it at the edge
// of a thread or task reports it through the installed hook. On the main thread the process then
// ends with 101; inside a task only that task ends.
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace airgauge {

struct PanicInfo {
  std::string message;  // "unknown panic" when the payload was not text
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string location() const;  // "file:line:column"
};

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info) : info_(std::move(info)) {}
  const PanicInfo& info() const { return info_; }
  const char* what() const noexcept override { return info_.message.c_str(); }

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message, std::source_location loc = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and returns the one installed before (the standard one at first,
// which writes the report to standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook for a caught panic, or for any other exception caught at a thread's edge (its
// message, or "unknown panic").
void report_panic(const PanicInfo& info);
void report_current_exception(std::source_location loc = std::source_location::current());

// Runs fn, reporting any panic or exception; returns false when fn did not complete. For code called
// from C frames (GTK, WebKit), which exceptions must never cross.
bool run_guarded(const std::function<void()>& fn) noexcept;

// Reports the current exception and ends the process with 101. For the main thread.
[[noreturn]] void abort_main_thread_panic() noexcept;

}  // namespace airgauge
