// A program of a user's own on the installed runtime.
#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 7;
    vemla::print_int();
    vemla::print_string(" days, ");
    vemla::print_int();  // print_string kept the operand: 7 again
    vemla::print_string(" nights");
    vemla::print_newline();
    return 0;
}
