// Prints, forks, and never ends, nor does its child: the job's stop must
// end both.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("forking\n");
    std::fflush(stdout);
    fork();
    for (;;) {
        pause();
    }
}
