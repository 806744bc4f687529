// execlp of a name found by searching PATH: the program it becomes prints.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("before the search\n");
    std::fflush(stdout);
    execlp("echo", "echo", "found on PATH", static_cast<char*>(nullptr));
    std::perror("execlp");
    return 1;
}
