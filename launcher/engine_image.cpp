#include "launcher/engine_image.h"

// The assembler copies the built engine in; the build passes its path as BM_ENGINE_FILE.
__asm__(
    ".section .rodata\n"
    ".balign 64\n"
    ".globl bm_engine_image_begin\n"
    ".globl bm_engine_image_end\n"
    "bm_engine_image_begin:\n"
    ".incbin \"" BM_ENGINE_FILE "\"\n"
    "bm_engine_image_end:\n"
    ".previous\n");

extern "C" const char bm_engine_image_begin[];
extern "C" const char bm_engine_image_end[];

namespace bm::launcher {
std::string_view engineImage() {
  return {bm_engine_image_begin, static_cast<std::size_t>(bm_engine_image_end - bm_engine_image_begin)};
}
}  // namespace bm::launcher
