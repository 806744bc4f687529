// Conversions whose arguments travel apart from the int and the double: a
// long double between doubles, a wide string, errno's message, arguments
// named by position; the kit's print_char of an int past a byte; and reads
// of single bytes by fgetc and getchar.
#include <cerrno>
#include <cstdio>
#include <cwchar>

#include <vemla/vemla.hpp>

// Positions and %m are the C library's, past ISO C++: a learner's program uses them all the same.
#pragma GCC diagnostic ignored "-Wformat"

int main() {
    std::printf("%.2f %Lf %.1f\n", 2.5, 1.0L / 3, 7.25);
    std::printf("%Lg\n", 2.0L / 3);
    std::printf("%ls\n", L"wide");
    std::printf("%1$d %1$d %2$s\n", 5, "pos");
    errno = ENOENT;
    std::printf("%m\n");
    vemla::operand = 321;
    vemla::print_char();
    vemla::print_newline();
    int first = std::fgetc(stdin);
    int second = std::getchar();
    int last = std::getchar();
    std::printf("%d %d %d\n", first, second, last);
    return 0;
}
