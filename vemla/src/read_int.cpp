#include <cstdio>

#include "internal.hpp"

int vemla::read_int() noexcept { return std::scanf(detail::sFormatNumber, operand.address()); }
