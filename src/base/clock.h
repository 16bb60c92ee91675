#pragma once
// Time texts of reports, file names and the sentinel.
#include <chrono>
#include <cstdint>
#include <string>

namespace airgauge {

using SystemClock = std::chrono::system_clock;

// RFC 3339 in UTC with "+00:00"; the fraction in 3, 6 or 9 digits, the fewest that are exact, none when zero.
std::string rfc3339_utc(SystemClock::time_point t);
// "%Y%m%dT%H%M%SZ" in UTC.
std::string utc_stamp(SystemClock::time_point t);
// Milliseconds since boot, suspend included.
uint64_t uptime_ms();
int64_t unix_seconds_now();

}  // namespace airgauge
