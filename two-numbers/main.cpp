// Writes 10 and 20, each followed by the runtime's line break.
#include <cstdint>

#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 10;
    vemla::print_int();
    vemla::print_newline();

    // The second number reaches the slot through a working word of main's own.
    const std::uint32_t working_word = 20;
    vemla::operand = working_word;
    vemla::print_int();
    vemla::print_newline();
    return 0;
}
