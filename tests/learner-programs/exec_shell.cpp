// Prints, then becomes a shell that prints and exits with status 5.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("before %d\n", 1);
    std::fflush(stdout);
    execl("/bin/sh", "sh", "-c", "echo hi; exit 5", static_cast<char*>(nullptr));
    std::perror("execl");
    return 1;
}
