#include "store/capture_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fmt/format.h>

#include "platform/process.h"
#include "base/text.h"
#include "store/strict_json.h"

namespace airgauge {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

struct Bad {
  std::string why;
};

// A record's member: from an object by name, or from an array by position (trailing ones may be absent).
const json* member(const json& record, size_t index, const char* name) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  return index < record.size() ? &record[index] : nullptr;
}

void check_shape(const json& record, size_t fields, const char* what) {
  if (record.is_object()) return;
  if (!record.is_array()) throw Bad{fmt::format("{} is neither an object nor an array", what)};
  if (record.empty()) throw Bad{fmt::format("{} has no elements", what)};
  if (record.size() > fields) throw Bad{fmt::format("{} has too many elements", what)};
}

std::optional<double> opt_number(const json* v, const char* name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) throw Bad{fmt::format("`{}` is not a number", name)};
  return v->get<double>();
}

std::optional<std::string> opt_string(const json* v, const char* name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Bad{fmt::format("`{}` is not a string", name)};
  return v->get<std::string>();
}

std::string defaulted_string(const json* v, const char* name) {
  if (!v) return {};
  if (!v->is_string()) throw Bad{fmt::format("`{}` is not a string", name)};
  return v->get<std::string>();
}

uint64_t unsigned_of(const json* v, const char* name, uint64_t max) {
  if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)))
    throw Bad{fmt::format("`{}` is not an unsigned integer", name)};
  uint64_t n = v->get<uint64_t>();
  if (n > max) throw Bad{fmt::format("`{}` is out of range", name)};
  return n;
}

CaptureStats stats_of(const json& v) {
  check_shape(v, 4, "stats");
  return CaptureStats{opt_number(member(v, 0, "rtt_p50"), "rtt_p50"), opt_number(member(v, 1, "loss_pct"), "loss_pct"),
                      opt_number(member(v, 2, "dl_p50"), "dl_p50"), opt_number(member(v, 3, "ul_p50"), "ul_p50")};
}

// A key given twice inside one of the named records makes the file unreadable.
void reject_duplicates(const std::vector<DuplicateKey>& dups, size_t record_depth, const char* nested_record) {
  for (const auto& d : dups) {
    if (d.path.size() == record_depth) throw Bad{fmt::format("duplicate field `{}`", d.key)};
    if (nested_record && d.path.size() == record_depth + 1 && d.path.back() == nested_record)
      throw Bad{fmt::format("duplicate field `{}`", d.key)};
  }
}

json finite_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

std::variant<std::vector<CaptureRegistryEntry>, std::string> parse_capture_registry(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  auto parsed = parse_strict_json(text);
  if (auto* e = std::get_if<std::string>(&parsed)) return *e;
  auto& doc = std::get<StrictJson>(parsed);
  try {
    if (!doc.value.is_array()) throw Bad{"the registry is not an array"};
    reject_duplicates(doc.duplicates, 1, "stats");
    std::vector<CaptureRegistryEntry> out;
    for (const auto& element : doc.value) {
      check_shape(element, 7, "entry");
      const json* file = member(element, 0, "file");
      if (!file || !file->is_string()) throw Bad{"missing field `file`"};
      CaptureRegistryEntry entry;
      entry.file = file->get<std::string>();
      entry.location = defaulted_string(member(element, 1, "location"), "location");
      entry.network_type = defaulted_string(member(element, 2, "network_type"), "network_type");
      entry.date = opt_string(member(element, 3, "date"), "date");
      entry.duration_min = opt_number(member(element, 4, "duration_min"), "duration_min");
      if (const json* s = member(element, 5, "stats"); s && !s->is_null()) entry.stats = stats_of(*s);
      entry.dl_sustained_mbps = opt_number(member(element, 6, "dl_sustained_mbps"), "dl_sustained_mbps");
      entry.element = element;
      out.push_back(std::move(entry));
    }
    return out;
  } catch (const Bad& b) {
    return b.why;
  }
}

std::variant<std::map<std::string, CachedStats>, std::string> parse_stats_cache(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  auto parsed = parse_strict_json(text);
  if (auto* e = std::get_if<std::string>(&parsed)) return *e;
  auto& doc = std::get<StrictJson>(parsed);
  try {
    if (!doc.value.is_object()) throw Bad{"the cache is not an object"};
    reject_duplicates(doc.duplicates, 1, nullptr);
    std::map<std::string, CachedStats> out;
    for (const auto& [name, v] : doc.value.items()) {
      check_shape(v, 7, "cache entry");
      CachedStats s;
      s.file_size = unsigned_of(member(v, 0, "file_size"), "file_size", UINT64_MAX);
      s.rtt_p50 = opt_number(member(v, 1, "rtt_p50"), "rtt_p50");
      s.loss_pct = opt_number(member(v, 2, "loss_pct"), "loss_pct");
      s.dl_p50 = opt_number(member(v, 3, "dl_p50"), "dl_p50");
      s.ul_p50 = opt_number(member(v, 4, "ul_p50"), "ul_p50");
      s.duration_min = opt_number(member(v, 5, "duration_min"), "duration_min");
      const json* rule = member(v, 6, "rule");
      s.rule = rule ? static_cast<uint32_t>(unsigned_of(rule, "rule", UINT32_MAX)) : 0;
      out[name] = s;
    }
    return out;
  } catch (const Bad& b) {
    return b.why;
  }
}

std::variant<std::map<std::string, json>, std::string> parse_upload_record(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  auto parsed = parse_strict_json(text);
  if (auto* e = std::get_if<std::string>(&parsed)) return *e;
  auto& doc = std::get<StrictJson>(parsed);
  if (!doc.value.is_object()) return std::string("the upload record is not an object");
  std::map<std::string, json> out;
  for (auto& [k, v] : doc.value.items()) out[k] = v;
  return out;
}

std::string serialize_stats_cache(const std::map<std::string, CachedStats>& cache) {
  ordered out = ordered::object();
  for (const auto& [name, s] : cache) {
    ordered entry = ordered::object();
    entry["file_size"] = s.file_size;
    entry["rtt_p50"] = ordered::parse(finite_or_null(s.rtt_p50).dump());
    entry["loss_pct"] = ordered::parse(finite_or_null(s.loss_pct).dump());
    entry["dl_p50"] = ordered::parse(finite_or_null(s.dl_p50).dump());
    entry["ul_p50"] = ordered::parse(finite_or_null(s.ul_p50).dump());
    entry["duration_min"] = ordered::parse(finite_or_null(s.duration_min).dump());
    entry["rule"] = s.rule;
    out[name] = std::move(entry);
  }
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::string serialize_capture_registry(const std::vector<CaptureRegistryEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(e.element);  // nlohmann::json keeps object keys sorted
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace airgauge
