// What the routines share and programs never see.
#pragma once

#include <vemla/vemla.hpp>

// The strings are the library's own and never come from a shared library:
// hidden, they are reached directly, not through an address loaded first
// (MinGW's .refptr, or the GOT of position-independent code). MinGW's GCC
// knows no visibility. The machine-code test defines it empty, to see a
// runtime whose strings are reached through .refptr fail.
#ifndef VEMLA_LIBRARY_PRIVATE
#if defined(_WIN32) && !defined(__clang__)
#define VEMLA_LIBRARY_PRIVATE
#else
#define VEMLA_LIBRARY_PRIVATE [[gnu::visibility("hidden")]]
#endif
#endif

namespace vemla::detail {

VEMLA_LIBRARY_PRIVATE extern const char cNewLine[3];
VEMLA_LIBRARY_PRIVATE extern const char sFormatLetter[3];
VEMLA_LIBRARY_PRIVATE extern const char sFormatNumber[3];
VEMLA_LIBRARY_PRIVATE extern const char sFormatString[3];

// print_newline and print_string hand print_str a string of their own through
// the operand slot, and give the caller's value back before returning.
inline int print_str_with_borrowed_slot(const char* string) noexcept {
    const operand_word saved = operand;
    operand = string;
    const int result = print_str();
    operand = saved;
    return result;
}

}  // namespace vemla::detail
