#pragma once
// HTML that makes HTML's tree builder work with the square of its size, or clone elements without
// end: the reports of a frozen engine and what the same ideas lead to. Shared by the tests of the
// parser's bounds and the benchmark of its time.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::test {

struct HostileHtml {
  const char* name;
  std::function<std::string(std::size_t)> make;  // the input with its part repeated that many times
  // About `bytes` of the input.
  std::string ofSize(std::size_t bytes) const;
};

const std::vector<HostileHtml>& hostileHtml();

std::string repeat(std::string_view part, std::size_t times);

}  // namespace bm::test
