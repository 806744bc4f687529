// Bytes written between two calls that wrote none of their own, which
// under qemu-user the recorder leaves unmarked at their returns: perror's
// on unbuffered standard error, and a write(2) made directly.
#include <cerrno>
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("one %d\n", 1);
    errno = ENOENT;
    std::perror("two");
    std::printf("three %d\n", 3);
    const char direct[] = "four\n";
    if (write(2, direct, sizeof direct - 1) < 0) {
        return 1;
    }
    std::printf("five %d\n", 5);
    return 0;
}
