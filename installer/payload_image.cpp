#include "common/embed_file.h"
#include "installer/payload.h"

// The build passes the archive's path as BM_PAYLOAD_FILE.
BM_EMBED_FILE(bm_payload, BM_PAYLOAD_FILE);

namespace bm::installer {
std::string_view payloadArchive() {
  return {bm_payload_begin, static_cast<std::size_t>(bm_payload_end - bm_payload_begin)};
}
}  // namespace bm::installer
