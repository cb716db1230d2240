#pragma once
// For the fuzz targets of parsers of outside input: the input repeated to a small and to a four
// times larger size, each read a few times; a reading of the larger that takes more than three
// times the four times of the smaller is an input whose cost grows faster than its size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bm::fuzz {

template <typename Read>
void failOnSuperLinearTime(std::string_view input, Read read) {
  if (input.empty()) return;
  auto tiled = [&](std::size_t size) {
    std::string out;
    while (out.size() < size) out += input;
    return out;
  };
  auto best = [&](const std::string& text) {
    double fastest = 1e30;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      read(text);
      fastest = std::min(fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
  };
  const std::string small = tiled(16u << 10), large = tiled(64u << 10);
  const double smallMs = best(small), largeMs = best(large);
  // Under a few milliseconds the clock says more about the machine than about the input.
  if (largeMs > 20 && largeMs > 3 * 4 * std::max(smallMs, 0.5)) {
    std::fprintf(stderr, "super-linear: %zu bytes in %.1f ms, %zu bytes in %.1f ms\n", small.size(), smallMs,
                 large.size(), largeMs);
    std::abort();
  }
}

}  // namespace bm::fuzz
