#pragma once
// The upload configuration r2.json in the data folder, provisioned once from the analysis package's
// default_r2.json with a fresh installation id; the page's read of that id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "diagnostics/reports.h"

namespace airgauge {

// Where the analysis package's default_r2.json is; set once (the first value stays) by the setup step.
std::optional<std::filesystem::path> default_r2_path();
void set_default_r2_path(std::filesystem::path path);

// The configuration, creating r2.json from the default file when it is missing. None when there is
// none to be had; an unreadable existing file is logged (line, column and kind only: it holds a token).
std::optional<R2Config> load_r2_config();

// r2.json's text as an R2Config: one object with the three members as strings, each once. The error
// names a position and a kind, never the text around it.
std::variant<R2Config, std::string> parse_r2_config(std::string_view text);

// The uploader_id of r2.json, or none; never creates the file.
std::optional<std::string> get_uploader_id();

// Each byte as two lower-case hexadecimal digits.
std::string hex_encode_bytes(std::string_view bytes);

// The upload URL of an object key: the base without its trailing "/" characters, "/upload/", the key.
std::string report_upload_url(const R2Config& config, std::string_view key);

void register_r2_commands();

}  // namespace airgauge
