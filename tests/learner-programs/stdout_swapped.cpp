// Standard output pointed at standard error's FILE: puts and printf, which
// name no stream, write where stdout points now.
#include <cstdio>

int main() {
    std::printf("to stdout\n");
    stdout = stderr;
    std::puts("to stderr by puts");
    std::printf("to stderr by printf %d\n", 5);
    return 0;
}
