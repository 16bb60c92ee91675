#pragma once
// A JSON reader that reports keys given twice (the value kept is the later one), for files whose
// records must not repeat a key while their top level may.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace airgauge {

struct DuplicateKey {
  std::vector<std::string> path;  // keys and array indices leading to the object
  std::string key;
};

struct StrictJson {
  nlohmann::json value;
  std::vector<DuplicateKey> duplicates;
};

// One JSON document, whitespace around it allowed, nothing after it, no byte-order mark, arrays and
// objects nested at most kMaxJsonDepth deep; the parser's message on failure.
std::variant<StrictJson, std::string> parse_strict_json(std::string_view text);

}  // namespace airgauge
