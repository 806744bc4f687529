#include <cstdio>

#include "internal.hpp"

int vemla::print_int() noexcept { return std::printf(detail::sFormatNumber, operand.integer()); }
