#include "store/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <set>
#include <fmt/format.h>

#include "platform/process.h"
#include "base/folders.h"
#include "base/text.h"
#include "store/capture_records.h"
#include "store/captures_dir.h"
#include "store/whole_file.h"

namespace airgauge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A decimal number as the listing reads CSV fields: untrimmed, optional sign, digits with optional
// fraction and exponent, or inf / infinity / nan in any case. Nothing else, not even an empty field.
std::optional<double> as_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.find_first_of("(xX") != std::string_view::npos) return std::nullopt;
  if (body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses values beyond the range; the decimal reading gives infinity or zero.
    const size_t exp = body.find_first_of("eE");
    const bool huge = exp == std::string_view::npos || body[exp + 1] != '-';
    v = huge ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// A throughput row that is not a headline result: a failed round, a cross-check or a calibration.
bool is_side_throughput_row(std::string_view detail) {
  return detail.starts_with("error") || detail.find("xcheck=") != std::string_view::npos ||
         detail.find("source=calibration") != std::string_view::npos;
}

// The session_end duration: the value after "duration=" at the start or after a space, trailing
// "s" removed, in seconds. Unset when no occurrence counts; nullopt inside when it is no number.
std::optional<std::optional<double>> session_duration(std::string_view detail) {
  constexpr std::string_view key = "duration=";
  size_t from = 0;
  for (;;) {
    const size_t at = detail.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || detail[at - 1] == ' ') {
      std::string_view value = detail.substr(at + key.size());
      value = value.substr(0, value.find(' '));
      while (!value.empty() && value.back() == 's') value.remove_suffix(1);
      auto seconds = as_number(value);
      return seconds ? std::optional<double>(*seconds / 60.0) : std::optional<double>();
    }
    from = at + key.size();
  }
}

std::optional<double> from_registry(const std::optional<CaptureStats>& stats, std::optional<double> CaptureStats::*field) {
  if (!stats) return std::nullopt;
  return (*stats).*field;
}

bool registry_complete(const CaptureRegistryEntry& e) {
  return e.stats && e.stats->rtt_p50 && e.stats->loss_pct && e.stats->dl_p50 && e.stats->ul_p50 && e.duration_min;
}

// What the file's attributes say; none when they cannot be read (the entry is then skipped).
struct EntryAttrs {
  uint64_t size;
  std::optional<uint64_t> saved_at_ms;
};

std::optional<EntryAttrs> attrs_at(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
  EntryAttrs a{static_cast<uint64_t>(st.st_size), std::nullopt};
  if (st.st_mtim.tv_sec >= 0)
    a.saved_at_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return a;
}

void write_in_place(const fs::path& path, const std::string& bytes) {
  // Without O_TRUNC until the target is known to be a regular file; a FIFO must not hold the listing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

UploadRecord load_upload_record() {
  auto data = data_dir();
  if (!std::holds_alternative<fs::path>(data)) return std::nullopt;
  const fs::path path = std::get<fs::path>(data) / kUploadRecordFile;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::map<std::string, json>{};
  FileText file = read_file_text(path);
  if (file.missing) return std::map<std::string, json>{};
  if (file.error) return std::nullopt;
  auto parsed = parse_upload_record(file.text);
  if (auto* r = std::get_if<std::map<std::string, json>>(&parsed)) return std::move(*r);
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json summary_json(const CaptureSummary& r) {
  using json = nlohmann::ordered_json;
  json o = json::object();
  o["file"] = r.file;
  o["path"] = r.path;
  o["location"] = r.location;
  o["network"] = r.network;
  o["date"] = r.date;
  o["duration_min"] = r.duration_min ? json(*r.duration_min) : json(nullptr);
  o["size_bytes"] = r.size_bytes;
  if (r.rtt_p50) o["rtt_p50"] = *r.rtt_p50;
  if (r.loss_pct) o["loss_pct"] = *r.loss_pct;
  if (r.dl_p50) o["dl_p50"] = *r.dl_p50;
  if (r.ul_p50) o["ul_p50"] = *r.ul_p50;
  if (r.dl_sustained_mbps) o["dl_sustained_mbps"] = *r.dl_sustained_mbps;
  o["upload_state"] = r.upload_state;
  if (r.saved_at_ms) o["saved_at_ms"] = *r.saved_at_ms;
  return o;
}

CsvStats capture_csv_stats(std::string_view text) {
  uint64_t pings = 0, lost = 0;
  std::vector<double> rtts;
  CsvStats out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    if (last && line.empty()) break;

    // Fields 0..10 by their commas; quotes mean nothing here.
    std::string_view field[11];
    size_t count = 0, start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      std::string_view f = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (count < 11) field[count] = f;
      ++count;
      if (comma == std::string_view::npos || count > 11) break;
      start = comma + 1;
    }
    if (count < 5) continue;
    const std::string_view kind = field[1];
    if (kind == "ping") {
      ++pings;
      if (field[4] == "1") ++lost;
      else if (auto rtt = as_number(field[3])) rtts.push_back(*rtt);
    } else if (kind == "throughput_down" || kind == "throughput_up") {
      std::string_view detail = count >= 11 ? field[10] : std::string_view();
      while (!detail.empty() && detail.front() == '"') detail.remove_prefix(1);
      if (is_side_throughput_row(detail)) continue;
      auto mbps = count >= 8 ? as_number(field[7]) : std::nullopt;
      if (mbps && *mbps > 0.1) (kind == "throughput_down" ? out.dl_p50 : out.ul_p50) = *mbps;
    } else if (kind == "session_end") {
      std::string_view detail = count >= 11 ? field[10] : std::string_view();
      while (!detail.empty() && detail.front() == '"') detail.remove_prefix(1);
      if (auto d = session_duration(detail)) out.duration_min = *d;
    }
  }
  if (!rtts.empty()) {
    // A NaN compares equal to everything, as an unordered value must; the sort stays well-defined.
    std::stable_sort(rtts.begin(), rtts.end(), [](double a, double b) { return a < b; });
    out.rtt_p50 = rtts[rtts.size() / 2];
  }
  if (pings) out.loss_pct = static_cast<double>(lost) / static_cast<double>(pings) * 100.0;
  return out;
}

CsvStats capture_csv_stats_of_file(const fs::path& path) {
  FileText file = read_whole_file(path);
  if (file.missing || file.error || !is_valid_utf8_fast(file.text)) return {};
  return capture_csv_stats(file.text);
}

std::string date_from_file_name(std::string_view name) {
  while (name.ends_with(".csv")) name.remove_suffix(4);
  const size_t first = name.find_first_of("0123456789");
  if (first == std::string_view::npos) return {};
  // Characters, not bytes: a name with "é" in its first fifteen would otherwise be cut inside the
  // character and its date garbled. starts[k] is the byte offset of character k from the digit.
  const std::string_view from = name.substr(first);
  size_t starts[9];
  size_t count = 0;
  for (size_t i = 0; i < from.size() && count < 9; ++i)
    if ((static_cast<unsigned char>(from[i]) & 0xC0) != 0x80) starts[count++] = i;
  if (count < 8) return {};
  if (count == 8) starts[8] = from.size();
  auto chars = [&](size_t a, size_t b) { return from.substr(starts[a], starts[b] - starts[a]); };
  return fmt::format("{}-{}-{}", chars(0, 4), chars(4, 6), chars(6, 8));
}

std::string upload_state_of(const UploadRecord& record, const std::string& file) {
  if (!record) return "unknown";
  auto it = record->find(file);
  if (it == record->end()) return "not_uploaded";
  const json& e = it->second;
  auto has = [&](const char* key) { return e.is_object() && e.contains(key); };
  if (!has("skipped_at") || has("uploaded_at") || has("pulled_at")) return "uploaded";
  auto reason = e.find("reason");
  if (reason != e.end() && reason->is_string() && reason->get<std::string>() == "no_upload_env") return "opted_out";
  return "too_large";
}

std::variant<std::vector<CaptureSummary>, std::string> list_captures() {
  auto dir_or = captures_dir();
  if (auto* e = std::get_if<std::string>(&dir_or)) return *e;
  const fs::path dir = std::get<fs::path>(dir_or);

  std::vector<CaptureRegistryEntry> registry;
  const fs::path registry_path = dir / kCaptureRegistryFile;
  struct stat st;
  if (::stat(registry_path.c_str(), &st) == 0) {
    FileText file = read_file_text(registry_path);
    if (file.error) return fmt::format("Failed to read captures.json: {}", *file.error);
    if (!file.missing && !is_valid_utf8(file.text))
      return std::string("Failed to read captures.json: stream did not contain valid UTF-8");
    auto parsed = parse_capture_registry(file.text);
    if (auto* entries = std::get_if<std::vector<CaptureRegistryEntry>>(&parsed)) registry = std::move(*entries);
  }
  std::map<std::string, const CaptureRegistryEntry*, std::less<>> index;
  for (const auto& e : registry) index[e.file] = &e;

  const UploadRecord uploads = load_upload_record();

  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return fmt::format("Failed to read captures dir: {}", os_error_text(errno));
  const int dir_fd = ::dirfd(listing);

  std::map<std::string, CachedStats> cache;
  bool cache_changed = false;
  {
    FileText file = read_file_text(dir / kStatsCacheFile);
    if (!file.missing && !file.error) {
      auto parsed = parse_stats_cache(file.text);
      if (auto* c = std::get_if<std::map<std::string, CachedStats>>(&parsed)) cache = std::move(*c);
    }
  }

  std::vector<CaptureSummary> rows;
  std::set<std::string> seen;
  const std::string folder_text = utf8_lossy(dir.string());
  const std::string joiner = folder_text.empty() || folder_text.back() == '/' ? "" : "/";
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(listing);
    if (!ent) break;
    const std::string_view raw_name = ent->d_name;
    if (!raw_name.ends_with(".csv") || raw_name.find("throughput_raw") != std::string_view::npos) continue;
    auto attrs = attrs_at(dir_fd, ent->d_name);
    if (!attrs) continue;

    CaptureSummary row;
    row.file = utf8_lossy(raw_name);
    row.path = folder_text + joiner + row.file;
    row.size_bytes = attrs->size;
    row.saved_at_ms = attrs->saved_at_ms;
    seen.insert(row.file);

    auto found = index.find(row.file);
    const CaptureRegistryEntry* reg = found == index.end() ? nullptr : found->second;
    row.date = reg && reg->date ? *reg->date : date_from_file_name(row.file);

    if (reg && registry_complete(*reg)) {
      row.rtt_p50 = reg->stats->rtt_p50;
      row.loss_pct = reg->stats->loss_pct;
      row.dl_p50 = reg->stats->dl_p50;
      row.ul_p50 = reg->stats->ul_p50;
      row.duration_min = reg->duration_min;
    } else {
      CachedStats computed;
      auto cached = cache.find(row.file);
      if (cached != cache.end() && cached->second.file_size == row.size_bytes && cached->second.rule == kStatsRule) {
        computed = cached->second;
      } else {
        const CsvStats s = capture_csv_stats_of_file(dir / std::string(raw_name));
        computed = CachedStats{row.size_bytes, s.rtt_p50, s.loss_pct, s.dl_p50, s.ul_p50, s.duration_min, kStatsRule};
        cache[row.file] = computed;
        cache_changed = true;
      }
      const std::optional<CaptureStats> stats = reg ? reg->stats : std::nullopt;
      row.rtt_p50 = from_registry(stats, &CaptureStats::rtt_p50);
      if (!row.rtt_p50) row.rtt_p50 = computed.rtt_p50;
      row.loss_pct = from_registry(stats, &CaptureStats::loss_pct);
      if (!row.loss_pct) row.loss_pct = computed.loss_pct;
      row.dl_p50 = from_registry(stats, &CaptureStats::dl_p50);
      if (!row.dl_p50) row.dl_p50 = computed.dl_p50;
      row.ul_p50 = from_registry(stats, &CaptureStats::ul_p50);
      if (!row.ul_p50) row.ul_p50 = computed.ul_p50;
      row.duration_min = reg && reg->duration_min ? reg->duration_min : computed.duration_min;
    }
    if (reg) {
      row.location = reg->location;
      row.network = reg->network_type;
      row.dl_sustained_mbps = reg->dl_sustained_mbps;
    }
    row.upload_state = upload_state_of(uploads, row.file);
    rows.push_back(std::move(row));
  }
  ::closedir(listing);

  const size_t before = cache.size();
  std::erase_if(cache, [&](const auto& kv) { return !seen.count(kv.first); });
  if (cache.size() != before || cache_changed) write_in_place(dir / kStatsCacheFile, serialize_stats_cache(cache));

  std::stable_sort(rows.begin(), rows.end(), [](const CaptureSummary& a, const CaptureSummary& b) { return a.date > b.date; });
  return rows;
}

}  // namespace airgauge
