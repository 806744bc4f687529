// Standard output reopened on another file: what is printed after the
// freopen goes there, not to the program's standard output; then a
// descriptor of standard error's put in standard output's place by dup2.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("to the terminal\n");
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    std::printf("to the file %d\n", 2);
    std::fflush(stdout);
    dup2(2, 1);
    std::printf("to stderr\n");
    return 0;
}
