// Reads a number, a line and characters to the end of its input, and writes
// what it read.
#include <cstdint>

#include <vemla/vemla.hpp>

int main() {
    std::int32_t number = 8;
    vemla::operand = &number;
    vemla::read_int();
    char line[16] = {};
    vemla::operand = line;
    vemla::count = sizeof line;
    vemla::read_str();
    vemla::print_str();
    char letter = 0;
    vemla::operand = &letter;
    while (vemla::read_char() == 1) {
    }
    vemla::count = sizeof line;
    vemla::operand = line;
    vemla::read_str();  // at the end of input: nothing stored
    vemla::operand = number;
    vemla::print_int();
    vemla::print_newline();
    return 0;
}
