#pragma once
// The one line per measure that scripts/bench gathers into its closing table.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace bm::bench {

// `peer`: the peer's figure of the same run, with its name; `ratio`: ours/peer; `met`: nothing
// when there is no goal.
inline void printRow(std::string_view measure, std::string_view ours, std::string_view goal, std::optional<bool> met,
                     std::string_view peer = "", std::string_view ratio = "") {
  json::object row{{"measure", measure}, {"ours", ours},  {"peer", peer},
                   {"ratio", ratio},     {"goal", goal},  {"met", met ? json::value(*met) : json::value(nullptr)}};
  std::cout << "bench-row: " << toJson(row) << std::endl;
}

// A figure with its unit, one decimal: "12.3 ms".
inline std::string figure(double value, std::string_view unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.*s", value, static_cast<int>(unit.size()), unit.data());
  return text;
}

}  // namespace bm::bench
