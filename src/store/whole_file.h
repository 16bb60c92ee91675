#pragma once
// Whole capture files in memory: read in one pass into a buffer of the expected size, and checked as
// UTF-8 quickly (capture files are almost entirely ASCII).
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace airgauge {

// The file's bytes, or none with errno set.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, uint64_t size_hint = 0);

bool is_valid_utf8_fast(std::string_view text);

}  // namespace airgauge
