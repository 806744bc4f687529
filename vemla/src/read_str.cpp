#include <cstdio>

#include "internal.hpp"

char* vemla::read_str() noexcept { return std::fgets(static_cast<char*>(operand.address()), count, stdin); }
