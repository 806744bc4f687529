// Asks for two numbers, each after a prompt on the line the learner types
// it on, and writes their sum; then, on standard error, which of its
// standard streams are terminals. At a terminal each prompt reaches the
// screen as the read waits, the C library flushing standard output before
// it reads; on files it waits in the buffer until the program ends.
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include <vemla/vemla.hpp>

int main() {
    std::int32_t first = 0;
    std::int32_t second = 0;
    vemla::print_string("First number? ");
    vemla::operand = &first;
    vemla::read_int();
    vemla::print_string("Second number? ");
    vemla::operand = &second;
    vemla::read_int();
    vemla::print_string("Sum: ");
    vemla::operand = first + second;
    vemla::print_int();
    vemla::print_newline();
    std::fprintf(stderr, "terminals %d %d %d\n", isatty(0), isatty(1), isatty(2));
    return 0;
}
