// Standard input and output of the test process itself, pointed at scratch
// files so that a test sees the exact bytes a routine hands the C library.
#pragma once

#include <string>
#include <string_view>

namespace vemla_test {

// While alive, standard output goes to a scratch file; take() flushes it and
// returns what was written since the last take(). Nothing a test reports
// reaches the terminal until the capture ends, so take first, then assert.
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    std::string take();

private:
    int saved_stdout_;
    int scratch_;
    long taken_ = 0;
};

// Makes bytes the whole of standard input, to be read from its first byte,
// with the stream's buffer, end-of-file and error indicators cleared.
void feed_stdin(std::string_view bytes);

}  // namespace vemla_test
