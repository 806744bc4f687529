#include "console.hpp"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vemla_test {

namespace {

constexpr int stdin_fd = 0;
constexpr int stdout_fd = 1;

// A descriptor made by dup2 takes the source's mode; the standard streams of
// a Windows console program are in text mode, and so must the scratch ones be.
void keep_text_mode([[maybe_unused]] int fd) {
#ifdef _WIN32
    _setmode(fd, _O_TEXT);
#endif
}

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
    saved_stdout_ = dup(stdout_fd);
    dup2(scratch_, stdout_fd);
    keep_text_mode(stdout_fd);
}

stdout_capture::~stdout_capture() {
    std::fflush(stdout);
    dup2(saved_stdout_, stdout_fd);
    close(saved_stdout_);
    close(scratch_);
}

std::string stdout_capture::take() {
    std::fflush(stdout);
    std::string bytes;
    char chunk[4096];
    lseek(scratch_, taken_, SEEK_SET);
    for (int got; (got = static_cast<int>(read(scratch_, chunk, sizeof chunk))) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    taken_ += static_cast<long>(bytes.size());
    return bytes;
}

void feed_stdin(std::string_view bytes) {
    const int fd = scratch_file();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto put = write(fd, bytes.data() + written, static_cast<unsigned>(bytes.size() - written));
        if (put <= 0) {
            std::perror("write");
            std::abort();
        }
        written += static_cast<std::size_t>(put);
    }
    // The stream must forget what it buffered of the last input first, or a
    // seek that lands inside that buffer would serve the old bytes again.
    std::fflush(stdin);
    dup2(fd, stdin_fd);
    keep_text_mode(stdin_fd);
    close(fd);
    // The descriptor now shares the scratch file's offset; seeking the stream
    // rewinds both and drops whatever an earlier test left buffered.
    std::fseek(stdin, 0, SEEK_SET);
    std::clearerr(stdin);
}

}  // namespace vemla_test
