// What the recorder traps and stands in front of, used by a program whose
// own output depends on it: pwrite and pread at an offset, writev, a write
// to no descriptor and its errno, a program found on PATH by posix_spawnp,
// and a handler of SIGSYS of its own. Run traced, it prints what it prints
// alone.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t system_signals = 0;

void on_system_signal(int) { system_signals = system_signals + 1; }

}  // namespace

int main() {
    std::signal(SIGSYS, on_system_signal);
    std::raise(SIGSYS);  // the program's own, which its handler counts
    char path[] = "/tmp/road-untouched-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) {
        return 1;
    }
    unlink(path);
    const ssize_t put = pwrite(file, "offset", 6, 10);
    char back[7] = {};
    const ssize_t got = pread(file, back, 6, 10);
    std::printf("pwrite %zd pread %zd %s\n", put, got, back);
    std::fflush(stdout);
    iovec pieces[2] = {{const_cast<char*>("gathered "), 9}, {const_cast<char*>("by writev\n"), 10}};
    const ssize_t gathered = writev(1, pieces, 2);
    errno = 0;
    const ssize_t none = write(-1, "x", 1);
    std::printf("writev %zd write(-1) %zd %s\n", gathered, none, std::strerror(errno));
    std::fflush(stdout);
    pid_t child = 0;
    char echo[] = "echo";
    char words[] = "spawned from PATH";
    char* arguments[] = {echo, words, nullptr};
    const int spawned = posix_spawnp(&child, "echo", nullptr, nullptr, arguments, environ);
    int status = -1;
    if (spawned == 0) {
        waitpid(child, &status, 0);
    }
    std::printf("spawn %d status %d signals %d\n", spawned, WEXITSTATUS(status),
                static_cast<int>(system_signals));
    close(file);
    return 0;
}
