#pragma once
// The page's named commands: the table of all of them with their modes and parameters, argument
// decoding, and the one dispatcher that routes a call to its body.
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"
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

// Decodes the page arguments of a call against its declaration; the rejection text on failure.
std::variant<Args, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& payload,
                                            const std::optional<std::string>& bytes_payload);

// Takes a call when its exact name is a command with a body; false leaves it unanswered.
bool ipc_command_dispatcher(Shell& app, Call& call);

}  // namespace airgauge
