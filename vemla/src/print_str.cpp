#include <cstdio>

#include "internal.hpp"

int vemla::print_str() noexcept { return std::printf(detail::sFormatString, operand.string()); }
