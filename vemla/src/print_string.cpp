#include "internal.hpp"

int vemla::print_string(const char* string) noexcept { return detail::print_str_with_borrowed_slot(string); }
