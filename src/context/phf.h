#pragma once
// Perfect hash over a fixed key set: a hash key picks a displacement pair per bucket, and the pair
// places every key in its own slot. Shared by the build-time generator and the runtime lookup.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace airgauge::phf {

struct Disp {
  uint32_t d1;
  uint32_t d2;
};

struct Hashes {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

Hashes hash(uint64_t key, std::string_view text);

inline uint32_t slot(const Hashes& h, const Disp* disps, size_t disp_count, size_t len) {
  const Disp& d = disps[h.g % disp_count];
  return static_cast<uint32_t>((uint64_t{d.d2} + uint64_t{h.f1} * d.d1 + h.f2) % len);
}

struct Map {
  uint64_t key = 0;
  std::vector<Disp> disps;
  std::vector<size_t> order;  // order[slot] = index of the key placed in that slot
};

// Builds a map for distinct keys; nullopt only for an empty key set.
std::optional<Map> generate(const std::vector<std::string>& keys);

}  // namespace airgauge::phf
