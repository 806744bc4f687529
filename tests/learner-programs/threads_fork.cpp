// A thread printing while main forks: glibc's fork holds malloc's locks,
// which the thread's first printf (allocating stdout's buffer) waits for.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

namespace {

void* count(void*) {
    for (int line = 0; line < 3; ++line) {
        std::printf("thread %d\n", line);
    }
    return nullptr;
}

}  // namespace

int main() {
    pthread_t thread;
    pthread_create(&thread, nullptr, count, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(3);
    }
    pthread_join(thread, nullptr);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("child %d\n", WEXITSTATUS(status));
    return 0;
}
