#include "platform/commands.h"

#include <map>
#include <mutex>

namespace airgauge {
namespace {

using json = nlohmann::json;

struct Bodies {
  std::mutex mutex;
  std::map<std::string, ImmediateBody, std::less<>> immediate;
  std::map<std::string, TaskBody, std::less<>> task;
};

Bodies& bodies() {
  static Bodies b;
  return b;
}

}  // namespace

const json* Args::raw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Args::string(std::string_view key) const {
  const json* v = raw(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
bool Args::boolean(std::string_view key) const {
  const json* v = raw(key);
  return v && v->is_boolean() && v->get<bool>();
}
std::optional<int32_t> Args::opt_int(std::string_view key) const {
  const json* v = raw(key);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<int32_t>(v->get<int64_t>());
}
std::optional<double> Args::opt_number(std::string_view key) const {
  const json* v = raw(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
std::optional<std::string> Args::opt_string(std::string_view key) const {
  const json* v = raw(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const json* v = raw(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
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

ImmediateBody registered_immediate(std::string_view name) {
  auto& b = bodies();
  std::lock_guard lock(b.mutex);
  auto it = b.immediate.find(name);
  return it == b.immediate.end() ? ImmediateBody() : it->second;
}

TaskBody registered_task(std::string_view name) {
  auto& b = bodies();
  std::lock_guard lock(b.mutex);
  auto it = b.task.find(name);
  return it == b.task.end() ? TaskBody() : it->second;
}

}  // namespace airgauge
