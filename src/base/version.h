#pragma once
// The program's own version, as the page, the logs and the capture tool's client tag show it.
namespace airgauge {

inline constexpr const char* kAppVersion = "1.0.21";

}  // namespace airgauge
