// Writes a number, then stores through a null pointer before its output is
// flushed: Windows ends it by an access violation, and Wine, left to itself,
// would write its crash report where the program's output goes.
#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 1;
    vemla::print_int();
    volatile int* volatile nowhere = nullptr;
    *nowhere = 0;
    return 0;
}
