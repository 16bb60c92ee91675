#pragma once
// The page's named commands: the table of all of them with their modes and parameters, argument
// decoding, and the one dispatcher that routes a call to its body.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "browser/link_args.h"
#include "capture/capture_config.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace airgauge {

enum class Mode { Immediate, Task };

enum class ArgType { String, Boolean, OptInteger, OptNumber, OptString, OptBoolean, CaptureConfig, OptLinkArgs };

struct ParamSpec {
  enum class Kind { PageArg, App, State };
  Kind kind;
  std::string name;  // the page key for page arguments
  ArgType type = ArgType::String;
};

struct CommandSpec {
  std::string name;
  Mode mode;
  std::vector<ParamSpec> params;  // in declaration order
};

// All commands the page may call, whether or not their body is registered yet.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// A command's success value or its error text.
class Outcome {
 public:
  static Outcome ok(nlohmann::json value = nullptr) { return Outcome(true, std::move(value), {}); }
  static Outcome err(std::string error) { return Outcome(false, nullptr, std::move(error)); }
  bool is_ok() const { return ok_; }
  const nlohmann::json& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome(bool ok, nlohmann::json v, std::string e) : ok_(ok), value_(std::move(v)), error_(std::move(e)) {}
  bool ok_;
  nlohmann::json value_;
  std::string error_;
};

// The decoded page arguments of one call; only declared keys, already type-checked.
class Args {
 public:
  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<int32_t> opt_int(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  CaptureConfig capture_config(std::string_view key) const;
  std::optional<LinkArgs> link_args(std::string_view key) const;

  void set(std::string key, nlohmann::json value) { values_[std::move(key)] = std::move(value); }

 private:
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json values_ = nlohmann::json::object();
};

// Decodes the page arguments of a call against its declaration; the rejection text on failure.
std::variant<Args, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& payload,
                                            const std::optional<std::string>& bytes_payload);

using ImmediateBody = std::function<Outcome(Shell& app, const Args& args)>;
using TaskBody = std::function<Task<Outcome>(Shell& app, Args args)>;

// Attach a body to a declared command (start-up, before the window opens).
void register_immediate(std::string_view name, ImmediateBody body);
void register_task(std::string_view name, TaskBody body);

// Takes a call when its exact name is a command with a body; false leaves it unanswered.
bool ipc_command_dispatcher(Shell& app, Call& call);

}  // namespace airgauge
