#include <cstdio>

#include "internal.hpp"

int vemla::read_char() noexcept { return std::scanf(detail::sFormatLetter, operand.address()); }
