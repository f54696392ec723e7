#pragma once

// Links a file's bytes into the program, for media too large for a resource
// bundle. At namespace scope:
//
//   WRENFOLD_INCBIN(wrenfold_main_animation, WRENFOLD_ANIMATIONS_DIR "/main.mp4")
//   std::span<const unsigned char> bytes = WRENFOLD_INCBIN_BYTES(wrenfold_main_animation);
//
// `file` is a string literal the assembler opens at build time (an absolute
// path, or one relative to the compiler's working folder); the symbol names are
// global, so each must be unique in the program. Name the file in the source's
// OBJECT_DEPENDS so that a changed file rebuilds the object.

#include <cstddef>
#include <span>

#define WRENFOLD_INCBIN(symbol, file)                                                  \
    __asm__(".pushsection .rodata, \"a\", @progbits\n"                               \
            ".balign 16\n"                                                             \
            ".global " #symbol "\n" #symbol ":\n"                                      \
            ".incbin \"" file "\"\n"                                                   \
            ".global " #symbol "_end\n" #symbol "_end:\n"                              \
            ".byte 0\n" /* keeps the end label inside the section for empty files */ \
            ".popsection\n");                                                          \
    extern "C" const unsigned char symbol[];                                           \
    extern "C" const unsigned char symbol##_end[];

#define WRENFOLD_INCBIN_BYTES(symbol) \
    (std::span<const unsigned char>(symbol, static_cast<std::size_t>(symbol##_end - symbol)))
