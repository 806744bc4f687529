// The same calls again and again with other values: every integer
// conversion's width and sign, characters, pointers, a constant string and
// one that is not, a star's width, standard error and a file of the
// program's own, a write that fails (a stream open only for reading), a
// flush inside a call and the buffering changed midway. The
// decoder reads a call's later comings by what its first shares with them.
#include <climits>
#include <cstdio>

namespace {
char word[8] = "word";
}

int main() {
    std::FILE* file = std::tmpfile();
    std::FILE* only_read = std::fopen("/dev/null", "r");
    for (int i = 0; i < 40; ++i) {
        int value = (i % 2 == 0 ? i : -i) * 54321;
        std::printf("%d %i|%u|%x %X %o\n", value, -value, static_cast<unsigned>(value), value, i, i);
        std::printf("%ld %lld %llu\n", static_cast<long>(value) * 70000, LLONG_MIN + i, ULLONG_MAX - i);
        std::printf("%hhd %hd %hhu %hu\n", static_cast<signed char>(value), static_cast<short>(value),
                    static_cast<unsigned char>(value), static_cast<unsigned short>(value));
        std::printf("%c%c|%5d|%-4x|%+d\n", 'a' + i % 26, 300 + i, i, i, i);
        std::printf("%p %s %s\n", static_cast<void*>(word + i % 4), "constant", word + i % 3);
        std::printf("%*d\n", i % 5, i);
        std::printf("%d%%\n", i);
        std::fprintf(stderr, "%d\n", i);
        std::fprintf(file, "%u,", static_cast<unsigned>(i));
        std::putchar('.');
        std::fprintf(only_read, "%d\n", i);
        std::printf("%3000d\n", i);  // past the bytes a call keeps, flushing
        if (i == 20) {
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
        }
    }
    std::printf("%d %d\n", INT_MIN, INT_MAX);
    std::fclose(file);
    std::fclose(only_read);
    return 0;
}
