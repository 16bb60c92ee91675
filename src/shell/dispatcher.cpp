#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <mutex>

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
    {"delete_capture", I, {page("file", ArgType::String)}},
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
    {"get_uploader_id", I, {}},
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
    {"read_version_manifest_cache", I, {}},
    {"check_for_update", T, {app()}},
    {"install_update", T, {app()}},
};

struct Bodies {
  std::mutex mutex;
  std::map<std::string, ImmediateBody, std::less<>> immediate;
  std::map<std::string, TaskBody, std::less<>> task;
};

Bodies& bodies() {
  static Bodies b;
  return b;
}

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
    if (v.size() != count)
      return fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, count);
    size_t i = 0;
    for (const auto& m : members) {
      if (auto e = check_opt(v[i++], expected_of(m))) return e;
    }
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

std::optional<std::string> member_string(const json& record, size_t index, const char* name) {
  const json* v = nullptr;
  if (record.is_object()) {
    auto it = record.find(name);
    if (it != record.end()) v = &*it;
  } else if (record.is_array() && index < record.size()) {
    v = &record[index];
  }
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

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

const json* Args::find(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Args::string(std::string_view key) const {
  const json* v = find(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
bool Args::boolean(std::string_view key) const {
  const json* v = find(key);
  return v && v->is_boolean() && v->get<bool>();
}
std::optional<int32_t> Args::opt_int(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<int32_t>(v->get<int64_t>());
}
std::optional<double> Args::opt_number(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
std::optional<std::string> Args::opt_string(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const json* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

CaptureConfig Args::capture_config(std::string_view key) const {
  CaptureConfig c;
  const json* v = find(key);
  if (!v) return c;
  c.location = member_string(*v, 0, "location");
  c.network = member_string(*v, 1, "network");
  c.duration = member_string(*v, 2, "duration");
  c.privacy = member_string(*v, 3, "privacy");
  c.profile = member_string(*v, 4, "profile");
  c.schedule = member_string(*v, 5, "schedule");
  return c;
}

std::optional<LinkArgs> Args::link_args(std::string_view key) const {
  const json* v = find(key);
  if (!v || !(v->is_object() || v->is_array())) return std::nullopt;
  auto member = [&](size_t i, const char* name) -> const json* {
    if (v->is_object()) {
      auto it = v->find(name);
      return it == v->end() || it->is_null() ? nullptr : &*it;
    }
    return i < v->size() && !(*v)[i].is_null() ? &(*v)[i] : nullptr;
  };
  LinkArgs l;
  if (auto m = member(0, "dl_mbps"); m && m->is_number()) l.dl_mbps = m->get<double>();
  if (auto m = member(1, "rtt_ms"); m && m->is_number()) l.rtt_ms = m->get<double>();
  if (auto m = member(2, "rtt_source"); m && m->is_string()) l.rtt_source = m->get<std::string>();
  if (auto m = member(3, "icmp_proxied"); m && m->is_boolean()) l.icmp_proxied = m->get<bool>();
  return l;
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

void register_immediate(std::string_view name, ImmediateBody body) {
  auto& b = bodies();
  std::lock_guard lock(b.mutex);
  b.immediate.insert_or_assign(std::string(name), std::move(body));
}

void register_task(std::string_view name, TaskBody body) {
  auto& b = bodies();
  std::lock_guard lock(b.mutex);
  b.task.insert_or_assign(std::string(name), std::move(body));
}

bool ipc_command_dispatcher(Shell& app, Call& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  ImmediateBody immediate;
  TaskBody task;
  {
    auto& b = bodies();
    std::lock_guard lock(b.mutex);
    if (spec->mode == Mode::Immediate) {
      auto it = b.immediate.find(spec->name);
      if (it == b.immediate.end()) return false;
      immediate = it->second;
    } else {
      auto it = b.task.find(spec->name);
      if (it == b.task.end()) return false;
      task = it->second;
    }
  }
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
