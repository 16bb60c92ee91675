#include "capture/capture_config.h"

namespace airgauge {
namespace {

std::optional<std::string> member_string(const nlohmann::json& record, size_t index, const char* name) {
  const nlohmann::json* v = nullptr;
  if (record.is_object()) {
    auto it = record.find(name);
    if (it != record.end()) v = &*it;
  } else if (record.is_array() && index < record.size()) {
    v = &record[index];
  }
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

CaptureConfig capture_config_arg(const Args& args, std::string_view key) {
  CaptureConfig c;
  const nlohmann::json* v = args.raw(key);
  if (!v) return c;
  c.location = member_string(*v, 0, "location");
  c.network = member_string(*v, 1, "network");
  c.duration = member_string(*v, 2, "duration");
  c.privacy = member_string(*v, 3, "privacy");
  c.profile = member_string(*v, 4, "profile");
  c.schedule = member_string(*v, 5, "schedule");
  return c;
}

}  // namespace airgauge
