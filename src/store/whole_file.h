#pragma once
// Whole capture files in memory: read in one pass into a buffer of the expected size, and checked as
// UTF-8 quickly (capture files are almost entirely ASCII).
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace airgauge {

// The most a capture file may hold to be read whole.
inline constexpr uint64_t kMaxCaptureFileBytes = 1ull << 30;

// A capture file's bytes, as read_file_text reads them.
FileText read_whole_file(const std::filesystem::path& path);

bool is_valid_utf8_fast(std::string_view text);

}  // namespace airgauge
