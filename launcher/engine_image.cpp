#include "launcher/engine_image.h"

#include "common/embed_file.h"

// The build passes the built engine's path as BM_ENGINE_FILE.
BM_EMBED_FILE(bm_engine_image, BM_ENGINE_FILE);

namespace bm::launcher {
std::string_view engineImage() {
  return {bm_engine_image_begin, static_cast<std::size_t>(bm_engine_image_end - bm_engine_image_begin)};
}
}  // namespace bm::launcher
