// The C library called directly beside the kit's routines: printf with
// several conversions, puts, putchar and stderr.
#include <cstdio>

#include <vemla/vemla.hpp>

int main() {
    vemla::operand = 7;
    vemla::print_int();
    std::printf("x=%d\n", 5);
    std::printf("two %s %s\n", "words", "here");
    std::printf("%c%x %ld %p\n", 'h', 255U, -3L, static_cast<void*>(nullptr));
    std::puts("a line");
    std::putchar('!');
    std::fputs("to stderr\n", stderr);
    vemla::print_newline();
    return 0;
}
