#include "internal.hpp"

int vemla::print_newline() noexcept { return detail::print_str_with_borrowed_slot(detail::cNewLine); }
