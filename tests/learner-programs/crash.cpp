// Writes a number, then dies by SIGSEGV before its output is flushed.
#include <csignal>

#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 1;
    vemla::print_int();
    std::raise(SIGSEGV);
    return 0;
}
