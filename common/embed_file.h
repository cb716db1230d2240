#pragma once
// Carries a file made by the build inside the program through the assembler, so tens of MB never
// pass through the compiler. BM_EMBED_FILE(name, "path") defines name_begin and name_end; the
// section is named and left with directives both ELF and PE assemblers know.
#define BM_EMBED_FILE(name, file)                                                                  \
  __asm__(".section .rodata\n"                                                                      \
          ".balign 64\n"                                                                            \
          ".globl " #name "_begin\n"                                                                \
          ".globl " #name "_end\n" #name "_begin:\n"                                                \
          ".incbin \"" file "\"\n" #name "_end:\n"                                                  \
          ".text\n");                                                                               \
  extern "C" const char name##_begin[];                                                             \
  extern "C" const char name##_end[]
