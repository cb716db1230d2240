/*
 * Total physical memory from sysconf's page count times page size, plus a signature check that
 * always throws on this system.
 */
#include <unistd.h>

#include "common/platform/facilities.h"

namespace bm::platform {

std::uint64_t physicalMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  // A failed query (-1) or a zero gives 0.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

void verifyPublisher(const std::filesystem::path&, const std::string&) {
  throw std::runtime_error("vérification de signature indisponible sur ce système");
}

}  // namespace bm::platform
