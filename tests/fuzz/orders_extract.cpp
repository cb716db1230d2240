// Any mail text through the order readings: no crash, no hang, and the event merges.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/analysis/orders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace orders = bm::analysis::orders;
  std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the subject, the rest the body.
  size_t nl = input.find('\n');
  std::string subject = input.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  bm::json::object msg{{"id", "fuzz"}, {"subject", subject}, {"text", body}, {"date", "2025-06-02T08:00:00.000Z"},
                       {"from", bm::json::object{{"name", ""}, {"address", subject}}}};
  bm::json::object hint{{"orderNumber", subject}, {"status", "shipped"}, {"items", bm::json::array{body}}};
  bm::json::object all;
  if (auto ev = orders::extract(msg, &hint)) orders::apply(all, *ev, msg);
  orders::detectEta(body, subject);
  orders::productImageUrl(input);
  orders::rebuild(all, {&msg}, {});
  return 0;
}
