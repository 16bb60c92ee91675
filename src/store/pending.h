#pragma once
// Captures that wait for upload: automatic upload is on and uploaded.json has no entry for them.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime.h"

namespace airgauge {

// The name rule of a capture that can be pending: wifi_capture_*.csv, not a raw-throughput companion.
bool is_pending_candidate(std::string_view name);

enum class PendingMeasure { Count, Bytes, CompressedBytes };
// The pending captures measured: counted, their sizes summed, or their gzip sizes summed (each file
// read whole and compressed in memory, one at a time). 0 while automatic upload is off.
std::variant<uint64_t, std::string> measure_pending_uploads(PendingMeasure measure);

// The number of pending captures (0 while automatic upload is off), or the error text. It completes in
// one step: its file access does not wait on anything.
Task<std::variant<uint64_t, std::string>> count_pending_uploads();
std::variant<uint64_t, std::string> count_pending_uploads_now();

}  // namespace airgauge
