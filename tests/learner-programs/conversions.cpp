// Conversions whose arguments travel apart from the int and the double: a
// long double between doubles, a wide string, errno's message, arguments
// named by position, with widths and precisions beside them; NaNs of either
// sign; letters with no NUL that a precision bounds; the kit's print_char of
// an int past a byte; and reads of single bytes by fgetc and getchar.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cwchar>

#include <vemla/vemla.hpp>

// Positions and %m are the C library's, past ISO C++: a learner's program uses them all the same.
#pragma GCC diagnostic ignored "-Wformat"

// Four letters and no NUL, with bytes after them that printf never reads.
struct Letters {
    char letters[4];
    char after[4];
};
Letters block = {{'a', 'b', 'c', 'd'}, {'X', 'Y', 'Z', '\0'}};

int main() {
    std::printf("%.2f %Lf %.1f\n", 2.5, 1.0L / 3, 7.25);
    std::printf("%Lg\n", 2.0L / 3);
    std::printf("%ls\n", L"wide");
    std::printf("%1$d %1$d %2$s\n", 5, "pos");
    // A width or precision among positions is a number; a star's names its argument.
    std::printf("%2$3d|%1$d|%3$.2f|%4$5s|%4$-6s|\n", 7, 8, 2.5, "ab");
    std::printf("%1$*2$d|%3$.*2$s|\n", 42, 3, "precise");
    std::printf("%f %f %f\n", static_cast<double>(-NAN), std::copysign(NAN, -1.0), static_cast<double>(NAN));
    std::printf("%.4s|%.*s|\n", block.letters, 2, block.letters);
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
