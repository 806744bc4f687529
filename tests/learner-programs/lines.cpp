// VEMLA_LINES numbers, one a line: for the bound and the benchmark.
#include <vemla/vemla.hpp>

int main() {
    for (int i = 0; i < VEMLA_LINES; ++i) {
        vemla::operand = i;
        vemla::print_int();
        vemla::print_newline();
    }
    return 0;
}
