// A program that forks: the child and the parent each print.
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

int main() {
    std::printf("parent %d\n", 1);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        std::printf("child %d\n", 2);
        std::puts("child again");
        return 3;
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("child ended %d\n", WEXITSTATUS(status));
    return 0;
}
