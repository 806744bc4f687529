#include "console.hpp"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace vemla_test {

namespace {

int scratch_file() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        std::perror("tmpfile");
        std::abort();
    }
    const int fd = dup(fileno(file));
    std::fclose(file);
    return fd;
}

}  // namespace

stdout_capture::stdout_capture() : saved_stdout_(-1), scratch_(scratch_file()) {
    std::fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(scratch_, STDOUT_FILENO);
}

stdout_capture::~stdout_capture() {
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    close(scratch_);
}

std::string stdout_capture::take() {
    std::fflush(stdout);
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = pread(scratch_, chunk, sizeof chunk, taken_);
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        taken_ += got;
    }
    return bytes;
}

void feed_stdin(std::string_view bytes) {
    const int fd = scratch_file();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + written, bytes.size() - written);
        if (put <= 0) {
            std::perror("write");
            std::abort();
        }
        written += static_cast<std::size_t>(put);
    }
    dup2(fd, STDIN_FILENO);
    close(fd);
    // The descriptor now shares the scratch file's offset; seeking the stream
    // rewinds both and drops whatever an earlier test left buffered.
    std::fseek(stdin, 0, SEEK_SET);
    std::clearerr(stdin);
}

}  // namespace vemla_test
