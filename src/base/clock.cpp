#include "base/clock.h"

#include <fmt/format.h>
#include <time.h>

namespace airgauge {
namespace {

std::tm utc_tm(int64_t seconds) {
  std::tm tm{};
  time_t s = static_cast<time_t>(seconds);
  gmtime_r(&s, &tm);
  return tm;
}

}  // namespace

std::string rfc3339_utc(SystemClock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::tm tm = utc_tm(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string utc_stamp(SystemClock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::tm tm = utc_tm(secs);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

uint64_t uptime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count();
}

}  // namespace airgauge
