// Writes a number, then never ends.
#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 1;
    vemla::print_int();
    vemla::print_newline();
    for (;;) {
        vemla::operand = 2;
    }
}
