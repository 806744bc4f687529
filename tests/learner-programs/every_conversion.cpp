// Every shape of a call the readers decode: each length modifier on the
// integers, every floating conversion, star widths and precisions, %m
// followed by arguments, a string after the wide integers; and scanf's
// conversions past %d: floating, narrow and wide characters, an allocated
// string, a set, a count, widths and a suppressed one.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

// %m is the C library's, past ISO C++: a learner's program uses it all the same.
#pragma GCC diagnostic ignored "-Wformat"

int main() {
    signed char tiny = -5;
    short small = -300;
    long wide = -70000L;
    long long wider = -5000000000LL;
    std::intmax_t most = 9000000000LL;
    std::size_t size = 42;
    std::ptrdiff_t apart = -7;
    std::printf("%hhd %hd %ld %lld %jd %zu %td\n", tiny, small, wide, wider, most, size, apart);
    std::printf("%hhu %hx %lx %llx %jx %zx %tx\n", 200, 0xbeef, 0xcafeUL, 0x123456789abULL, most, size,
                apart);
    std::printf("%ld %lld %s\n", wide, wider, "after the wide ones");
    std::printf("%a %A %e %E %g %G %F\n", 1.5, -2.25, 1e10, 2e-5, 0.1, 1e20, 3.0);
    std::printf("%Lf %La %f\n", 1.0L / 3, 2.5L, 0.5);
    std::printf("%*d|%-*d|%.*f|%*.*s|\n", 6, 12, 5, 34, 3, 3.14159, 8, 3, "precision");
    std::printf("%c %lc %p\n", 'x', static_cast<wint_t>(L'y'), static_cast<void*>(nullptr));
    int counted = 0;
    std::printf("%s%n|\n", "count me", &counted);
    errno = ENOENT;
    std::printf("%m: %d %s\n", counted, "after %m");

    double real = 0;
    long double longer = 0;
    signed char byte = 0;
    short half = 0;
    long number = 0;
    long long big = 0;
    std::scanf("%lf %Lf %hhd %hd %ld %lld", &real, &longer, &byte, &half, &number, &big);
    wchar_t letters[2] = {};
    char three[4] = {};
    char* allocated = nullptr;
    char set[8] = {};
    int taken = 0;
    int skipped = std::scanf(" %2lc %3s %ms %7[a-z]%n %*d", letters, three, &allocated, set, &taken);
    std::printf("%g %Lg %d %d %ld %lld %d %s %s %s %d %d\n", real, longer, byte, half, number, big, skipped,
                three, allocated, set, taken, static_cast<int>(letters[0]));
    std::free(allocated);
    return 0;
}
