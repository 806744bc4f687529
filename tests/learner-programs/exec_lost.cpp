// Prints without a line break, then becomes /bin/echo: the bytes still in
// the C library's buffer go with the old program, never written.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("lost %d", 7);
    execl("/bin/echo", "echo", "from echo", static_cast<char*>(nullptr));
    std::perror("execl");
    return 1;
}
