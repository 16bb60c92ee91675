#include "browser/link_args.h"

namespace airgauge {

std::optional<LinkArgs> link_args_arg(const Args& args, std::string_view key) {
  const nlohmann::json* v = args.raw(key);
  if (!v || !(v->is_object() || v->is_array())) return std::nullopt;
  auto member = [&](size_t i, const char* name) -> const nlohmann::json* {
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

}  // namespace airgauge
