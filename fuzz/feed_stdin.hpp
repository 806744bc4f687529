// Makes a fuzz input the whole of standard input, read from a file as a
// program's input would be, from its first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

inline void feed_stdin(const std::uint8_t* data, std::size_t size) {
    static const int scratch = [] {
        const int fd = memfd_create("fuzz-stdin", 0);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
            std::perror("fuzz-stdin");
            std::abort();
        }
        return fd;
    }();
    if (ftruncate(scratch, 0) != 0 ||
        (size > 0 && pwrite(scratch, data, size, 0) != static_cast<ssize_t>(size))) {
        std::perror("fuzz-stdin");
        std::abort();
    }
    // Descriptor 0 shares the scratch file's offset: seeking the stream rewinds
    // both and drops whatever the last input left buffered.
    std::fseek(stdin, 0, SEEK_SET);
    std::clearerr(stdin);
}

// A failed check is a crash that libFuzzer reports, with the input that made it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
