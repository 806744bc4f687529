#include <cstdio>

#include "internal.hpp"

int vemla::print_char() noexcept { return std::printf(detail::sFormatLetter, operand.integer()); }
