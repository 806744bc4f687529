// Becomes /bin/echo, which prints and exits with status 0.
#include <cstdio>

#include <unistd.h>

int main() {
    std::puts("before echo");
    std::fflush(stdout);
    execl("/bin/echo", "echo", "hello from echo", static_cast<char*>(nullptr));
    std::perror("execl");
    return 1;
}
