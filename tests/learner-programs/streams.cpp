// std::cout and std::cerr beside the kit's routines and fwrite of the
// program's own: the C++ library hands the C library the bytes from its own
// code, through the same fwrite.
#include <cstdio>
#include <iostream>

#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 5;
    vemla::print_int();
    vemla::print_newline();
    std::cout << "sum " << 7 << '\n';
    std::cout.flush();
    std::fwrite("c\n", 1, 2, stdout);
    std::cerr << "oops\n";
    vemla::operand = 6;
    vemla::print_int();
    vemla::print_newline();
    return 0;
}
