// Doubles among every length printf takes, more doubles than a convention
// has registers for, and a long double, through printf as a learner's own
// build reaches it: on Windows MinGW's, linked into the program.
#include <cstddef>
#include <cstdio>

int main() {
    std::printf("%f %.3e %g %a\n", 1.5, -2.25, 0.1, 3.0);
    std::printf("%d %ld %lld %hd %hhd %zu %u %x %s %c\n", -7, 123456789L, -5LL, static_cast<short>(-3),
                static_cast<signed char>(65), static_cast<std::size_t>(42), 9U, 255U, "str", 'q');
    std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %d\n", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0,
                9.0, 10);
    std::printf("%Lg %.2f\n", 2.5L, 0.25);
    return 0;
}
