// Standard output unbuffered: each call's bytes reach write(2) inside it.
#include <cstdio>

#include <vemla/vemla.hpp>

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    vemla::operand = 42;
    vemla::print_int();
    vemla::print_newline();
    return 0;
}
