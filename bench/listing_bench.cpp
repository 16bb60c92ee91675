// Times list_captures over a generated captures folder: cold (no statistics cache, every CSV without a
// complete registry entry parsed) and warm (cache in place). Prints medians in milliseconds.
//   listing_bench <captures folder> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "store/listing.h"

namespace fs = std::filesystem;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

static double time_listing(size_t* rows) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = airgauge::list_captures();
  const auto t1 = std::chrono::steady_clock::now();
  if (auto* e = std::get_if<std::string>(&r)) {
    std::fprintf(stderr, "list_captures: %s\n", e->c_str());
    std::exit(1);
  }
  *rows = std::get<std::vector<airgauge::CaptureSummary>>(r).size();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: listing_bench <captures folder> [runs]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  ::setenv("AIRGAUGE_CAPTURES_DIR", folder.c_str(), 1);
  size_t rows = 0;
  std::vector<double> cold, warm;
  for (int i = 0; i < runs; ++i) {
    fs::remove(folder / ".stats_cache.json");
    cold.push_back(time_listing(&rows));
  }
  for (int i = 0; i < runs; ++i) warm.push_back(time_listing(&rows));
  std::printf("rows listed: %zu\n", rows);
  std::printf("list_captures cold (no statistics cache): median %.1f ms over %d runs (target < 3000 ms)\n",
              median(cold), runs);
  std::printf("list_captures warm (cache in place):     median %.2f ms over %d runs (target < 30 ms)\n",
              median(warm), runs);
  std::printf("cold / warm: %.0fx\n", median(cold) / std::max(median(warm), 1e-6));
  return 0;
}
