#include "context/phf.h"

#include <algorithm>
#include <numeric>

namespace airgauge::phf {
namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t hash64(uint64_t seed, std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed);
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return mix(h ^ text.size());
}

constexpr size_t kLambda = 5;

}  // namespace

Hashes hash(uint64_t key, std::string_view text) {
  const uint64_t a = hash64(key, text);
  const uint64_t b = hash64(key * 0x9e3779b97f4a7c15ULL + 1, text);
  return {static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

std::optional<Map> generate(const std::vector<std::string>& keys) {
  const size_t n = keys.size();
  if (n == 0) return std::nullopt;
  const size_t buckets = (n + kLambda - 1) / kLambda;
  for (uint64_t key = 0x41697267617567ULL;; ++key) {
    std::vector<Hashes> hs;
    hs.reserve(n);
    for (const auto& k : keys) hs.push_back(hash(key, k));
    std::vector<std::vector<size_t>> bucket_keys(buckets);
    for (size_t i = 0; i < n; ++i) bucket_keys[hs[i].g % buckets].push_back(i);
    std::vector<size_t> bucket_order(buckets);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](size_t a, size_t b) { return bucket_keys[a].size() > bucket_keys[b].size(); });

    Map map{key, std::vector<Disp>(buckets, Disp{0, 0}), std::vector<size_t>(n, SIZE_MAX)};
    std::vector<bool> taken(n, false);
    bool ok = true;
    for (size_t b : bucket_order) {
      const auto& members = bucket_keys[b];
      if (members.empty()) continue;
      bool placed = false;
      std::vector<uint32_t> slots(members.size());
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          Disp d{d1, d2};
          bool fits = true;
          for (size_t m = 0; m < members.size() && fits; ++m) {
            slots[m] = slot(hs[members[m]], &d, 1, n);
            if (taken[slots[m]]) fits = false;
            for (size_t p = 0; p < m && fits; ++p)
              if (slots[p] == slots[m]) fits = false;
          }
          if (!fits) continue;
          map.disps[b] = d;
          for (size_t m = 0; m < members.size(); ++m) {
            taken[slots[m]] = true;
            map.order[slots[m]] = members[m];
          }
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return map;
  }
}

}  // namespace airgauge::phf
