#include "store/strict_json.h"

#include <fmt/format.h>
#include <set>

#include "base/text.h"

namespace airgauge {
namespace {

using json = nlohmann::json;

class Builder : public nlohmann::json_sax<json> {
 public:
  StrictJson out;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    json* slot = place(json::object());
    frames_.push_back({slot, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) out.duplicates.push_back({path(), k});
    f.pending_key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    json* slot = place(json::array());
    frames_.push_back({slot, {}, {}, 0});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    json* node;
    std::set<std::string> keys;
    std::string pending_key;
    size_t index;
  };

  // The values built here are copied and destroyed recursively: no deeper than the program's limit.
  bool too_deep() {
    if (frames_.size() < kMaxJsonDepth) return false;
    error = fmt::format("nested more than {} levels deep", kMaxJsonDepth);
    return true;
  }

  std::vector<std::string> path() const {
    std::vector<std::string> p;
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      p.push_back(f.node->is_object() ? f.pending_key : std::to_string(f.index - 1));
    }
    return p;
  }

  json* place(json v) {
    if (frames_.empty()) {
      out.value = std::move(v);
      return &out.value;
    }
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      json& slot = (*f.node)[f.pending_key];
      slot = std::move(v);
      return &slot;
    }
    f.node->push_back(std::move(v));
    ++f.index;
    return &f.node->back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::variant<StrictJson, std::string> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::string("expected value at line 1 column 1 (byte-order mark)");
  Builder builder;
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok) return builder.error.empty() ? std::string("invalid JSON") : builder.error;
  return std::move(builder.out);
}

}  // namespace airgauge
