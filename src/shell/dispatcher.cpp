#include "shell/dispatcher.h"

#include <fmt/format.h>


namespace airgauge {
namespace {

using json = nlohmann::json;
using K = ParamSpec::Kind;

ParamSpec page(std::string key, ArgType type) { return {K::PageArg, std::move(key), type}; }
ParamSpec app() { return {K::App, "app"}; }
ParamSpec state(std::string name) { return {K::State, std::move(name)}; }

constexpr Mode I = Mode::Immediate;
constexpr Mode T = Mode::Task;

const std::vector<CommandSpec> kTable = {
    {"get_app_version", I, {}},
    {"open_capability_docs", I, {app()}},
    {"confirm_quit", I, {app(), state("state")}},
    {"start_capture", T, {page("config", ArgType::CaptureConfig), state("state"), app()}},
    {"stop_capture", T, {state("state")}},
    {"send_note", T, {page("text", ArgType::String), state("state")}},
    {"request_speed_test", T, {state("state")}},
    {"request_youtube_test", T, {state("state")}},
    {"get_stderr", T, {state("state")}},
    {"run_bootstrap", T, {app()}},
    {"list_captures", T, {}},
    {"read_capture", T, {page("file", ArgType::String)}},
    {"delete_capture", T, {page("file", ArgType::String)}},
    {"get_captures_dir", I, {}},
    {"open_captures_dir", I, {}},
    {"upload_consent_state", T, {}},
    {"set_upload_consent", T,
     {page("enabled", ArgType::Boolean), app(), state("captureState"), state("runnerState"), state("markerState")}},
    {"retry_upload", T, {app(), state("captureState"), state("runnerState"), state("markerState")}},
    {"check_pending_uploads", T, {app(), state("captureState"), state("runnerState"), state("markerState")}},
    {"drain_markers", T, {page("reason", ArgType::String), app(), state("captureState"), state("markerState")}},
    {"submit_rating", T,
     {app(), page("captureId", ArgType::String), page("ratingState", ArgType::String),
      page("mosAcr", ArgType::OptInteger), page("acceptable", ArgType::OptBoolean),
      page("linkClass", ArgType::OptString), page("modeledMos", ArgType::OptString),
      page("ratedAt", ArgType::OptString)}},
    {"pending_upload_count", T, {}},
    {"pending_upload_bytes", T, {}},
    {"pending_upload_compressed_bytes", T, {}},
    {"get_uploader_id", T, {}},
    {"run_connectivity_check", T, {}},
    {"fetch_net_label", T, {}},
    {"write_deferred_beacon", T,
     {page("captureId", ArgType::String), page("reason", ArgType::String), page("sweepState", ArgType::String),
      page("estUploadSecs", ArgType::OptNumber), page("uplinkMbps", ArgType::OptNumber)}},
    {"check_chromium", T, {app()}},
    {"browser_status", T, {app()}},
    {"browser_ensure", T, {app(), state("state"), page("link", ArgType::OptLinkArgs), page("manual", ArgType::OptBoolean)}},
    {"browser_cancel", T, {state("state")}},
    {"browser_set_pref", T, {app(), page("pref", ArgType::String)}},
    {"install_chromium", T, {app()}},
    {"refresh_version_manifest", T, {}},
    {"read_version_manifest_cache", T, {}},
    {"check_for_update", T, {app()}},
    {"install_update", T, {app()}},
};

// The JSON reader's words for a value it did not expect.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// Checks one optional string member of a record; an error text when it is neither null nor a string.
std::optional<std::string> check_opt(const json& v, std::string_view expected) {
  if (v.is_null()) return std::nullopt;
  if (expected == "a string" && v.is_string()) return std::nullopt;
  if (expected == "a boolean" && v.is_boolean()) return std::nullopt;
  if (expected == "f64" && v.is_number()) return std::nullopt;
  return type_error(v, expected);
}

constexpr const char* kConfigMembers[] = {"location", "network", "duration", "privacy", "profile", "schedule"};
struct LinkMember {
  const char* name;
  const char* expected;
};
constexpr LinkMember kLinkMembers[] = {
    {"dl_mbps", "f64"}, {"rtt_ms", "f64"}, {"rtt_source", "a string"}, {"icmp_proxied", "a boolean"}};

const char* member_name(const char* m) { return m; }
const char* member_name(const LinkMember& m) { return m.name; }

// Validates a record given as an object or as an array of its members in order.
template <class Members, class Expected>
std::optional<std::string> check_record(const json& v, const Members& members, Expected expected_of,
                                        std::string_view record) {
  const size_t count = std::size(members);
  if (v.is_object()) {
    for (const auto& m : members) {
      auto it = v.find(member_name(m));
      if (it == v.end()) continue;
      if (auto e = check_opt(*it, expected_of(m))) return e;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // Elements are read in order before the count is judged, as the JSON reader does.
    size_t i = 0;
    for (const auto& m : members) {
      if (i == v.size())
        return fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, count);
      if (auto e = check_opt(v[i++], expected_of(m))) return e;
    }
    if (v.size() > count) return fmt::format("invalid length {}, expected fewer elements in array", v.size());
    return std::nullopt;
  }
  return type_error(v, fmt::format("struct {}", record));
}


// An error text when the present value does not fit the declared type.
std::optional<std::string> check_value(const json& v, ArgType type) {
  switch (type) {
    case ArgType::String:
      return v.is_string() ? std::nullopt : std::optional(type_error(v, "a string"));
    case ArgType::Boolean:
      return v.is_boolean() ? std::nullopt : std::optional(type_error(v, "a boolean"));
    case ArgType::OptString:
      return check_opt(v, "a string");
    case ArgType::OptBoolean:
      return check_opt(v, "a boolean");
    case ArgType::OptNumber:
      return check_opt(v, "f64");
    case ArgType::OptInteger:
      if (v.is_null()) return std::nullopt;
      if (v.is_number_integer() || v.is_number_unsigned()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX))
          return fmt::format("invalid value: integer `{}`, expected i32", v.get<uint64_t>());
        if (v.is_number_integer()) {
          int64_t n = v.get<int64_t>();
          if (n < INT32_MIN || n > INT32_MAX) return fmt::format("invalid value: integer `{}`, expected i32", n);
        }
        return std::nullopt;
      }
      return type_error(v, "i32");
    case ArgType::CaptureConfig:
      return check_record(v, kConfigMembers, [](const char*) { return "a string"; }, "CaptureConfig");
    case ArgType::OptLinkArgs:
      if (v.is_null()) return std::nullopt;
      return check_record(v, kLinkMembers, [](const LinkMember& m) { return m.expected; }, "LinkArgs");
  }
  return std::nullopt;
}

bool is_required(ArgType t) { return t == ArgType::String || t == ArgType::Boolean || t == ArgType::CaptureConfig; }

void answer(Call& call, const Outcome& outcome) {
  if (outcome.is_ok()) call.answer.resolve(outcome.value());
  else call.answer.reject(outcome.error());
}

}  // namespace

const std::vector<CommandSpec>& command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kTable)
    if (c.name == name) return &c;
  return nullptr;
}

std::variant<Args, std::string> decode_args(const CommandSpec& spec, const json& payload,
                                            const std::optional<std::string>& bytes_payload) {
  Args args;
  for (const auto& p : spec.params) {
    if (p.kind != ParamSpec::Kind::PageArg) continue;
    auto fail = [&](const std::string& reason) {
      return fmt::format("invalid args `{}` for command `{}`: {}", p.name, spec.name, reason);
    };
    if (bytes_payload)
      return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              spec.name, p.name));
    const json* v = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(p.name);
      if (it != payload.end()) v = &*it;
    }
    if (!v) {
      if (is_required(p.type)) return fail(fmt::format("command {} missing required key {}", spec.name, p.name));
      continue;
    }
    if (auto e = check_value(*v, p.type)) return fail(*e);
    args.set(p.name, *v);
  }
  return args;
}

bool ipc_command_dispatcher(Shell& app, Call& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  ImmediateBody immediate;
  TaskBody task;
  if (spec->mode == Mode::Immediate) immediate = registered_immediate(spec->name);
  else task = registered_task(spec->name);
  if (!immediate && !task) return false;
  if (immediate) {
    auto decoded = decode_args(*spec, call.payload, call.bytes_payload);
    if (auto* err = std::get_if<std::string>(&decoded)) {
      call.answer.reject(*err);
      return true;
    }
    answer(call, immediate(app, std::get<Args>(decoded)));
    return true;
  }
  Runtime::get().spawn([](Shell& app, const CommandSpec& spec, TaskBody body, Call call) -> Task<void> {
    auto decoded = decode_args(spec, call.payload, call.bytes_payload);
    if (auto* err = std::get_if<std::string>(&decoded)) {
      call.answer.reject(*err);
      co_return;
    }
    std::optional<Outcome> outcome;
    try {
      outcome = co_await body(app, std::move(std::get<Args>(decoded)));
    } catch (...) {
      report_current_exception();
      // A panicking body ends only its task; the page's call still gets an answer.
      call.answer.reject(fmt::format("command {} failed unexpectedly", spec.name));
      co_return;
    }
    answer(call, *outcome);
  }(app, *spec, std::move(task), call));
  return true;
}

}  // namespace airgauge
