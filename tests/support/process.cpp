#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vemla_test {

namespace {

int scratch_file() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        std::perror("tmpfile");
        std::abort();
    }
    const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 3);
    std::fclose(file);
    return fd;
}

std::string contents(int fd) {
    std::string bytes;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, offset);
        if (got <= 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
}

}  // namespace

child_result run_child(const std::string& program, const std::vector<std::string>& arguments,
                       child_input input, child_output output, int time_limit_seconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);

    int idle_pipe[2] = {-1, -1};
    switch (input) {
    case child_input::null_device:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case child_input::idle_pipe:
        if (pipe2(idle_pipe, O_CLOEXEC) != 0) {
            std::perror("pipe2");
            std::abort();
        }
        posix_spawn_file_actions_adddup2(&actions, idle_pipe[0], 0);
        break;
    case child_input::closed:
        posix_spawn_file_actions_addclose(&actions, 0);
        break;
    }

    const int out_file = scratch_file();
    switch (output) {
    case child_output::file: posix_spawn_file_actions_adddup2(&actions, out_file, 1); break;
    case child_output::closed: posix_spawn_file_actions_addclose(&actions, 1); break;
    case child_output::full_device:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    }
    const int err_file = scratch_file();
    posix_spawn_file_actions_adddup2(&actions, err_file, 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    child_result result;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot start " + program;
    } else {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                result.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!result.timed_out && WIFEXITED(status)) {
            result.exited = true;
            result.exit_status = WEXITSTATUS(status);
        }
        result.out = contents(out_file);
        result.err = contents(err_file);
    }
    for (const int fd : {idle_pipe[0], idle_pipe[1], out_file, err_file}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return result;
}

}  // namespace vemla_test
