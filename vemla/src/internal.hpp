// What the routines share and programs never see.
#pragma once

#include <vemla/vemla.hpp>

namespace vemla::detail {

extern const char cNewLine[3];
extern const char sFormatLetter[3];
extern const char sFormatNumber[3];
extern const char sFormatString[3];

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
