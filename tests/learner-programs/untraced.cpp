// Bytes that reach standard output and error through functions the job
// does not read: a static constructor's printf before main, a wrapper's
// vprintf between two printfs, fflush, and perror.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

struct Early {
    Early() { std::printf("early\n"); }
};
Early early;

void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

}  // namespace

int main() {
    std::printf("one\n");
    say("two %d\n", 2);
    std::printf("three\n");
    std::fflush(stdout);
    errno = ENOENT;
    std::perror("four");
    return 0;
}
