#pragma once
// Command bodies: what a subsystem registers for a page command, without knowing the command table
// or the dispatcher. The shell declares the commands and routes calls to the bodies registered here.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.h"
#include "platform/shell.h"

namespace airgauge {

// A command's success value or its error text. The value's objects reach the page with their members
// in the order they were written.
class Outcome {
 public:
  static Outcome ok(PageJson value = nullptr) { return Outcome(true, std::move(value), {}); }
  static Outcome err(std::string error) { return Outcome(false, nullptr, std::move(error)); }
  bool is_ok() const { return ok_; }
  const PageJson& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome(bool ok, PageJson v, std::string e) : ok_(ok), value_(std::move(v)), error_(std::move(e)) {}
  bool ok_;
  PageJson value_;
  std::string error_;
};

// The decoded page arguments of one call; only declared keys, already type-checked. Records (a
// capture's configuration, link facts) are read by their owners from raw().
class Args {
 public:
  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<int32_t> opt_int(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  // The value as the page sent it; nullptr when absent or null.
  const nlohmann::json* raw(std::string_view key) const;

  void set(std::string key, nlohmann::json value) { values_[std::move(key)] = std::move(value); }

 private:
  nlohmann::json values_ = nlohmann::json::object();
};

using ImmediateBody = std::function<Outcome(Shell& app, const Args& args)>;
using TaskBody = std::function<Task<Outcome>(Shell& app, Args args)>;

// Attach a body to a declared command (start-up, before the window opens); a later one replaces it.
void register_immediate(std::string_view name, ImmediateBody body);
void register_task(std::string_view name, TaskBody body);

// The body registered under a name; empty when none.
ImmediateBody registered_immediate(std::string_view name);
TaskBody registered_task(std::string_view name);

}  // namespace airgauge
