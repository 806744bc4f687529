// execle with arguments past the command and an environment of its own
// after the null that ends them: the shell it becomes prints what it got.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("before the exec\n");
    std::fflush(stdout);
    char seen[] = "ROAD_SEEN=through execle";
    char* environment[] = {seen, nullptr};
    execle("/bin/sh", "sh", "-c", "echo \"$ROAD_SEEN\" \"$0\" \"$1\"", "zero", "one",
           static_cast<char*>(nullptr), environment);
    std::perror("execle");
    return 1;
}
