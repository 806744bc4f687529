// Standard output closed, then printed to: the C library's write at the
// exit fails with EBADF, and no byte reaches a file.
#include <cstdio>

#include <unistd.h>

int main() {
    close(1);
    std::printf("written to none\n");
    std::fputs("on stderr\n", stderr);
    return 0;
}
